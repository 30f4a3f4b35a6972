// The page's connection to the program. The same page runs in two hosts, told apart at run time:
// - the desktop window, whose web view carries the script message handler "tc" with reply;
// - the test host, which serves the page over HTTP and answers POST /ipc/<name>.
// A transport rejects with the program's one sentence (a string) when a command fails.

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  setZoom(factor: number): Promise<void>;
  convertFileSrc(path: string): string;
  // The shell's paths: the user's Pictures folder, and paths joined into one.
  picturesFolder(): Promise<string>;
  joinPaths(parts: string[]): Promise<string>;
}

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  }
}

// What the desktop shell replies to a message: the command's value, or its failure sentence.
interface ShellReply {
  value?: unknown;
  error?: string;
}

function readShellReply(reply: unknown): unknown {
  const parsed: ShellReply = typeof reply === 'string' ? (JSON.parse(reply) as ShellReply) : (reply as ShellReply);
  if (parsed !== null && typeof parsed === 'object' && typeof parsed.error === 'string') {
    throw parsed.error;
  }
  return parsed?.value ?? null;
}

export function webkitTransport(handler: ReplyHandler): Transport {
  return {
    async invoke(name, args) {
      return readShellReply(await handler.postMessage(JSON.stringify({ command: name, args })));
    },
    async setZoom(factor) {
      readShellReply(await handler.postMessage(JSON.stringify({ zoom: factor })));
    },
    convertFileSrc(path) {
      return 'asset://localhost/' + encodeURIComponent(path);
    },
    async picturesFolder() {
      return String(readShellReply(await handler.postMessage(JSON.stringify({ path: 'pictures' }))));
    },
    async joinPaths(parts) {
      return String(readShellReply(await handler.postMessage(JSON.stringify({ join: parts }))));
    },
  };
}

export function httpTransport(token: string, fetcher: typeof fetch = fetch.bind(globalThis)): Transport {
  // The test host answers commands at /ipc/<name> and the shell's questions at /shell.
  const post = async (address: string, payload: unknown): Promise<unknown> => {
    let response: Response;
    try {
      response = await fetcher(address, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Token': token },
        body: JSON.stringify(payload),
      });
    } catch (error) {
      throw 'the program could not be reached: ' + String(error);
    }
    const text = await response.text();
    let body: unknown;
    try {
      body = text === '' ? null : JSON.parse(text);
    } catch {
      throw 'the program answered something that is not JSON (status ' + response.status + ')';
    }
    // 200 carries the value; any other status the program's sentence (202 a read refused because
    // another library opened meanwhile, which the page asks again).
    if (response.status !== 200) {
      const sentence = (body as { error?: unknown } | null)?.error;
      throw typeof sentence === 'string' ? sentence : 'the program answered status ' + response.status;
    }
    return body;
  };
  return {
    async invoke(name, args) {
      return post('/ipc/' + encodeURIComponent(name), args);
    },
    async setZoom(factor) {
      // Outside the desktop window there is no web-view zoom; the document's zoom stands in.
      (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(factor);
    },
    convertFileSrc(path) {
      return '/asset/' + encodeURIComponent(path);
    },
    async picturesFolder() {
      return String(await post('/shell', { path: 'pictures' }));
    },
    async joinPaths(parts) {
      return String(await post('/shell', { join: parts }));
    },
  };
}

const tokenKey = 'trezzolane.test-host-token';

// The test host hands its token to the page in the address it opens ("?token=..."); it is kept
// for reloads of the same tab.
function testHostToken(): string {
  const fromAddress = new URLSearchParams(window.location.search).get('token');
  if (fromAddress !== null && fromAddress !== '') {
    try {
      sessionStorage.setItem(tokenKey, fromAddress);
    } catch {
      // A refused write only costs the token after a reload.
    }
    return fromAddress;
  }
  try {
    return sessionStorage.getItem(tokenKey) ?? '';
  } catch {
    return '';
  }
}

// Whether the page runs in the desktop window (else in the test host).
export function inWindow(): boolean {
  return window.webkit?.messageHandlers?.tc !== undefined;
}

export function chooseTransport(): Transport {
  const handler = window.webkit?.messageHandlers?.tc;
  if (handler !== undefined) return webkitTransport(handler);
  return httpTransport(testHostToken());
}

let installed: Transport | null = null;

export function installTransport(transport: Transport): void {
  installed = transport;
}

export function transport(): Transport {
  if (installed === null) installed = chooseTransport();
  return installed;
}
