// Server-sent events read from a fetch body. EventSource cannot send a POST body, so the chat
// stream is read by hand: bytes are decoded as a stream (a character may be split between two
// chunks), lines may end in \n, \r\n or \r (a \r\n may be split too), comment lines such as
// ": ping" are skipped, and an event is dispatched at the blank line that ends it.

export interface SseEvent {
  event: string; // "message" unless an "event:" field names it
  data: string;  // "data:" lines joined by \n
  id?: string;
}

export class SseParser {
  private buf = '';
  private data: string[] = [];
  private event = '';
  private id: string | undefined;
  private sawCR = false;
  private started = false;

  constructor(private readonly onEvent: (e: SseEvent) => void) {}

  // Feeds decoded text; complete events are dispatched at once.
  push(text: string): void {
    if (!this.started) {
      this.started = true;
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
    }
    let start = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c === 10 /* \n */) {
        if (this.sawCR) {
          // second half of a \r\n: the line ended at the \r
          this.sawCR = false;
          start = i + 1;
          continue;
        }
        this.line(this.buf + text.slice(start, i));
        this.buf = '';
        start = i + 1;
      } else if (c === 13 /* \r */) {
        this.line(this.buf + text.slice(start, i));
        this.buf = '';
        start = i + 1;
        this.sawCR = true;
      } else {
        this.sawCR = false;
      }
    }
    this.buf += text.slice(start);
  }

  // End of the stream: an event without its closing blank line is dropped, as browsers do.
  end(): void {
    this.buf = '';
    this.data = [];
    this.event = '';
  }

  private line(line: string): void {
    if (line === '') {
      if (this.data.length > 0) {
        this.onEvent({ event: this.event || 'message', data: this.data.join('\n'), id: this.id });
      }
      this.data = [];
      this.event = '';
      return;
    }
    if (line.charCodeAt(0) === 58 /* : */) return; // comment (": ping")
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.charCodeAt(0) === 32) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.event = value;
    else if (field === 'id') this.id = value;
    // "retry" and unknown fields are ignored
  }
}

// Reads the whole body and calls onEvent for every event; resolves when the stream ends.
export async function readSse(
  body: ReadableStream<Uint8Array>,
  onEvent: (e: SseEvent) => void,
): Promise<void> {
  const parser = new SseParser(onEvent);
  const decoder = new TextDecoder('utf-8');
  const reader = body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parser.push(decoder.decode(value, { stream: true }));
    }
    parser.push(decoder.decode());
  } finally {
    parser.end();
    reader.releaseLock();
  }
}

// The chat stream's records: {type, data}. A data line that is not such a record is skipped.
export interface ChatEvent {
  type: string;
  data: unknown;
}

export function parseChatEvent(e: SseEvent): ChatEvent | null {
  try {
    const v = JSON.parse(e.data);
    if (v && typeof v === 'object' && typeof v.type === 'string') return { type: v.type, data: v.data };
  } catch {
    /* not JSON */
  }
  return null;
}
