// Pure helpers of the Recordings screen: search fragments with their matches, transcript lines.

export interface FragmentPart {
  text: string;
  hit: boolean;
}

// A search fragment as text parts: the mirror marks each match with « and ». The parts are
// rendered as text (never as markup), the hits in <mark>.
export function fragmentParts(fragment: string): FragmentPart[] {
  const out: FragmentPart[] = [];
  const re = /«([^»]*)»/g;
  let at = 0;
  for (let m = re.exec(fragment); m; m = re.exec(fragment)) {
    if (m.index > at) out.push({ text: fragment.slice(at, m.index), hit: false });
    if (m[1]) out.push({ text: m[1], hit: true });
    at = m.index + m[0].length;
  }
  if (at < fragment.length) out.push({ text: fragment.slice(at), hit: false });
  return out;
}

export interface TranscriptLine {
  time: string;
  speaker: string;
  text: string;
}

// "[MM:SS] speaker: text" lines; a line in another form is kept whole as text.
export function transcriptLines(transcript: string): TranscriptLine[] {
  const out: TranscriptLine[] = [];
  for (const line of transcript.split('\n')) {
    if (!line.trim()) continue;
    const m = /^\[(\d{2,}:\d{2})\] ([^:]*): ?(.*)$/.exec(line);
    out.push(m ? { time: m[1], speaker: m[2], text: m[3] } : { time: '', speaker: '', text: line });
  }
  return out;
}

// "2024-05-01T10:00" → "2024-05-01 10:00" (the mirror keeps the service's own local text).
export function whenText(startAt: string): string {
  return (startAt || '').replace('T', ' ');
}
