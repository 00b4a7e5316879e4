// A state stream over WebSocket that reconnects with growing pauses (1 s doubling to 15 s, with
// a little jitter) until stopped. Each message is one JSON snapshot.

export function liveUrl(path) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}${path}`;
}

// onSnapshot(snapshot); onStatus("connecting" | "open" | "reconnecting");
// onClose(code) returns false to stop reconnecting (e.g. the session ended).
export function connectLive(path, { onSnapshot, onStatus = () => {}, onClose = () => true }) {
  let socket = null;
  let delay = 1000;
  let timer = null;
  let stopped = false;

  function open(first) {
    onStatus(first ? "connecting" : "reconnecting");
    socket = new WebSocket(liveUrl(path));
    socket.addEventListener("open", () => {
      delay = 1000;
      onStatus("open");
    });
    socket.addEventListener("message", (event) => {
      try {
        onSnapshot(JSON.parse(event.data));
      } catch {
        /* a malformed message is skipped; the next one repairs the view */
      }
    });
    socket.addEventListener("close", (event) => {
      socket = null;
      if (stopped || onClose(event.code) === false) return;
      onStatus("reconnecting");
      const pause = delay + Math.floor(Math.random() * 250);
      delay = Math.min(delay * 2, 15000);
      timer = setTimeout(() => open(false), pause);
    });
  }

  open(true);
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
      if (socket) socket.close();
    },
  };
}
