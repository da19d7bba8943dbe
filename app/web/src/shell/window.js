// Control of the page's own window. Loaded by the page only inside the shell.
//
// Operations the shell answers for the calling page's own window (never for another one):
//   window:set_size        {width, height} in logical units
//   window:start_drag      {}  a window move that follows the pointer until the button is let go
//   window:toggle_maximize {}
import { invoke } from './core.js';
import { LogicalSize, scaleFactor } from './dpi.js';

function setSize(size) {
  const logical = size.toLogical(scaleFactor());
  return invoke('window:set_size', { width: logical.width, height: logical.height }).then(() => undefined);
}

export function getCurrentWindow() {
  return {
    setSize,
    startDragging: () => invoke('window:start_drag').then(() => undefined),
    toggleMaximize: () => invoke('window:toggle_maximize').then(() => undefined),
  };
}

export { LogicalSize };

// Makes the elements marked with data-drag-region move the window: a left press directly on
// such an element (not on a child) starts a drag, a double press toggles maximise. Returns the
// function that undoes it.
export function installDragRegions(doc = document) {
  const onPress = (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!target || typeof target.hasAttribute !== 'function' || !target.hasAttribute('data-drag-region')) {
      return;
    }
    event.preventDefault();
    const win = getCurrentWindow();
    const step = event.detail === 2 ? win.toggleMaximize() : win.startDragging();
    step.catch(() => {});
  };
  doc.addEventListener('mousedown', onPress);
  return () => doc.removeEventListener('mousedown', onPress);
}
