// A state stream over WebSocket that reconnects with growing pauses (1 s doubling to 15 s, with
// a little jitter) until stopped. Each message is one JSON snapshot.

export function liveUrl(path) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${path}`;
}

// onSnapshot(snapshot)
// onStatus(status, failures): "connecting" | "open" | "reconnecting"; failures counts the
//   attempts in a row that ended without a single message since the last good connection.
// onClose(code) may return false to stop reconnecting (the session ended), or a promise of it.
export function connectLive(path, { onSnapshot, onStatus = () => {}, onClose = () => true }) {
  let socket = null;
  let delay = 1000;
  let timer = null;
  let stopped = false;
  let failures = 0;

  function schedule() {
    clearTimeout(timer);
    const pause = delay + Math.floor(Math.random() * 250);
    delay = Math.min(delay * 2, 15000);
    timer = setTimeout(() => open(false), pause);
  }

  function open(first) {
    if (stopped) return;
    onStatus(first ? "connecting" : "reconnecting", failures);
    let received = false;
    socket = new WebSocket(liveUrl(path));
    socket.addEventListener("message", (event) => {
      if (!received) {
        received = true;
        failures = 0;
        delay = 1000;
        onStatus("open", 0);
      }
      try {
        onSnapshot(JSON.parse(event.data));
      } catch {
        /* a malformed message is skipped; the next one repairs the view */
      }
    });
    socket.addEventListener("close", async (event) => {
      socket = null;
      if (stopped) return;
      if (!received) failures += 1;
      const go_on = await onClose(event.code);
      if (stopped || go_on === false) return;
      onStatus("reconnecting", failures);
      schedule();
    });
  }

  // Back online (network restored, tab woken up): try at once instead of waiting out the pause.
  function retryNow() {
    if (stopped || socket) return;
    delay = 1000;
    clearTimeout(timer);
    open(false);
  }
  window.addEventListener("online", retryNow);

  open(true);
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      window.removeEventListener("online", retryNow);
      if (socket) socket.close();
    },
    retryNow,
  };
}

// An overlay page for streaming software: follows the creator's public state stream by the
// overlay key, drawing each snapshot, with a one-line status in the element #status while the
// stream is not open (and a message when the page has no key).
export function followOverlay(key, draw) {
  const line = document.getElementById("status");
  const say = (text) => {
    line.hidden = false;
    line.textContent = text;
  };
  if (!key) {
    say("オーバーレイキーが見つかりません");
    return;
  }
  connectLive(`/api/live/${encodeURIComponent(key)}`, {
    onSnapshot: draw,
    onStatus: (status) => {
      if (status === "open") line.hidden = true;
      if (status === "connecting") say("接続中…");
      if (status === "reconnecting") say("再接続中…");
    },
  });
}
