// The user's few choices: opening at login, the notifications and their threshold, the daily
// update check, and where Quorvane may look. Every change is stored at once; "Done" only closes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { PageApi, failureText } from '../api.js';
import { DoneBar } from '../components/DoneBar.jsx';
import { AccessList } from '../components/AccessRows.jsx';
import { FullDiskAccessPanel } from '../components/FdaPanel.jsx';
import { Switch } from '../components/Switch.jsx';
import { useDialog } from '../components/useDialog.js';

export const GROWTH_CHOICES = [2, 5, 10, 20];

const onOff = (on) => (on ? '1' : '0');

// v: the view; onClose: hides the sheet; refresh: reads the view again; covered: another sheet
// lies over this one (it is inert and leaves the keys to that one).
export function SettingsSheet({ v, onClose, refresh, covered = false }) {
  const dialog = useRef(null);
  useDialog(dialog, { top: !covered, onEscape: onClose });
  // Not known (no switch) until the shell answers.
  const [login, setLogin] = useState(null);
  const [notifications, setNotifications] = useState(null);
  const [failure, setFailure] = useState('');
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    const fail = (error) => {
      if (alive.current) setFailure(failureText(error));
    };
    PageApi.autostart().then((on) => alive.current && setLogin(!!on), fail);
    PageApi.notificationsOn().then((on) => alive.current && setNotifications(!!on), fail);
    return () => {
      alive.current = false;
    };
  }, []);

  // Runs a call; its failure is shown in the bottom bar until the next call.
  const run = (call, then) => {
    setFailure('');
    call().then(
      (reply) => {
        if (alive.current) then(reply);
      },
      (error) => {
        if (alive.current) setFailure(failureText(error));
      },
    );
  };
  // The view-driven controls move when the view read after the change arrives.
  const store = (key, value) =>
    run(
      () => PageApi.setSetting(key, value),
      () => refresh(),
    );

  const s = v.settings || {};
  const full = !!(v.access && v.access.full);
  return (
    <>
      <div class="dim" inert={covered} onClick={onClose} />
      <div class="sheet" role="dialog" aria-modal="true" aria-label="Settings" tabIndex={-1} ref={dialog} inert={covered}>
        <section class="set">
          <h2>Settings</h2>
          <div class="line">
            <span>Open at login</span>
            {login === null ? null : (
              <Switch on={login} label="Open at login" onChange={(on) => run(() => PageApi.setAutostart(on), () => setLogin(on))} />
            )}
          </div>
          <div class="line">
            <span>Tell me when the disk loses a lot in a day</span>
            <div class="ctl">
              <select
                aria-label="How much"
                value={String(s.growthGb)}
                disabled={!s.notifyGrowth}
                onChange={(e) => store('growth_gb', e.currentTarget.value)}
              >
                {GROWTH_CHOICES.map((n) => (
                  <option key={n} value={String(n)}>
                    {n} GB or more
                  </option>
                ))}
              </select>
              <Switch on={!!s.notifyGrowth} label="Tell me when the disk loses a lot in a day" onChange={(on) => store('notify_growth', onOff(on))} />
            </div>
          </div>
          <div class="line">
            <span>Tell me when the disk could fill within a month</span>
            <Switch on={!!s.notifyFill} label="Tell me when the disk could fill within a month" onChange={(on) => store('notify_fill', onOff(on))} />
          </div>
          <div class="line">
            <span>Tell me when there's something new to clear</span>
            <Switch on={!!s.notifyPlan} label="Tell me when there's something new to clear" onChange={(on) => store('notify_plan', onOff(on))} />
          </div>
          <div class="line">
            <span>Check for updates once a day</span>
            <Switch on={!!s.autoUpdate} label="Check for updates once a day" onChange={(on) => store('auto_update', onOff(on))} />
          </div>
          <div class="line">
            <span>Notifications from Quorvane</span>
            {notifications === null ? null : (
              <Switch
                on={notifications}
                label="Notifications from Quorvane"
                onChange={(on) => run(() => PageApi.enableNotifications(on), () => setNotifications(on))}
              />
            )}
          </div>
          <div class="line">
            <span class="sub">
              Quorvane deletes the caches you approve, since they download again when they're needed, and moves
              everything else to the Trash, which it never empties. Docker images, Podman's machine, and Steam games are
              removed by their own apps.
            </span>
          </div>
          <h3>Where it looks</h3>
          {full ? (
            <div class="line">
              <span>Full Disk Access is on, so Quorvane can measure everything.</span>
              {/* The permission window that granted it is also where it is withdrawn. */}
              <button type="button" class="btn sm" onClick={() => run(() => PageApi.openFullDiskAccess(), () => {})}>
                Open Permission Window
              </button>
            </div>
          ) : (
            <>
              <AccessList v={v} refresh={refresh} />
              <div class="line block">
                <b>Or turn on Full Disk Access</b>
                <FullDiskAccessPanel />
              </div>
            </>
          )}
        </section>
        <DoneBar onDone={onClose}>{failure ? <span class="err">{failure}</span> : null}</DoneBar>
      </div>
    </>
  );
}
