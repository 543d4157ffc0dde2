// The page's side of decode-worker.js: each request is a promise, and an
// AbortSignal cancels it (the worker drops its fetches).

/** A failure the worker reported; `name` is the kind ("QuorError" for the decoder's own). */
export class WorkerError extends Error {
  constructor({ name, message }) {
    super(message);
    this.name = name;
  }
}

export class DecodeClient {
  constructor() {
    this.worker = new Worker(new URL("./decode-worker.js", import.meta.url), { type: "module" });
    this.pending = new Map();
    this.nextId = 1;
    this.broken = null; // set once the worker cannot run
    this.worker.onmessage = ({ data }) => this.settle(data);
    // A worker that cannot load (a module missing) fails every request.
    this.worker.onerror = (event) => {
      event.preventDefault();
      this.broken = new WorkerError({ name: "Error", message: `the decoder worker failed: ${event.message || "its modules did not load"}` });
      for (const id of [...this.pending.keys()]) this.settle({ id, error: this.broken });
    };
  }

  /** Resolves once the WebAssembly decoder is instantiated. */
  ready() {
    return this.call({ op: "ready" });
  }

  /** The head's fields of the container at `url` and its size, or {missing: true} where it does not exist. */
  open(url) {
    return this.call({ op: "open", url });
  }

  /** {parts: [{x, y, width, height, samples} | {x, y, width, height, error}]} of `region` of `url`. */
  read(url, region, { split = false, signal } = {}) {
    return this.call({ op: "read", url, region, split }, signal);
  }

  call(message, signal) {
    if (this.broken) return Promise.reject(this.broken);
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(signal.reason);
        return;
      }
      const onAbort = () => {
        this.worker.postMessage({ id, op: "cancel" });
        this.pending.delete(id);
        reject(signal.reason);
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.pending.set(id, { resolve, reject, done: () => signal?.removeEventListener("abort", onAbort) });
      this.worker.postMessage({ id, ...message });
    });
  }

  settle({ id, result, error }) {
    const waiter = this.pending.get(id);
    if (!waiter) return; // cancelled meanwhile
    this.pending.delete(id);
    waiter.done();
    if (error) waiter.reject(error instanceof WorkerError ? error : new WorkerError(error));
    else waiter.resolve(result);
  }
}
