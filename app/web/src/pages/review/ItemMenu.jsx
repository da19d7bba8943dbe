// The menu of one item row of the pick step: keep the item, or show it in its folder.
import { useRef } from 'preact/hooks';
import { useMenu } from '../../components/useMenu.js';

// menu: where it opens ({ x, y }), the item it is for and the button that opened it.
export function ItemMenu({ menu, onClose, onKeep, onReveal }) {
  const list = useRef(null);
  const opener = useRef(menu.button || null);
  useMenu(list, menu.button ? opener : null, onClose);
  return (
    <>
      <div class="menulayer" style={{ position: 'fixed', inset: 0, zIndex: 39 }} onClick={onClose} />
      <div class="card pop-menu menu" role="menu" ref={list} style={{ left: `${menu.x}px`, top: `${menu.y}px`, right: 'auto' }}>
        <button type="button" role="menuitem" onClick={onKeep}>
          Keep this
        </button>
        {menu.item.path ? (
          <button type="button" role="menuitem" onClick={onReveal}>
            Show in Folder
          </button>
        ) : null}
      </div>
    </>
  );
}
