// A short message at the bottom of the main window.
export function Toast({ text }) {
  if (!text) return null;
  return (
    <div
      class="card toast"
      role="status"
      style={{
        position: 'absolute',
        bottom: '18px',
        left: '50%',
        transform: 'translateX(-50%)',
        padding: '8px 16px',
        zIndex: 60,
      }}
    >
      {text}
    </div>
  );
}
