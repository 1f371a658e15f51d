import { describe, expect, it } from 'vitest';
import { fragmentParts, transcriptLines } from './recordings_logic';

describe('fragmentParts', () => {
  it.each([
    ['обсудили «бюджет» на «квартал» …', [['обсудили ', false], ['бюджет', true], [' на ', false], ['квартал', true], [' …', false]]],
    ['«<b>»x', [['<b>', true], ['x', false]]],
    ['no marks', [['no marks', false]]],
    ['«open only', [['«open only', false]]],
    ['', []],
  ])('%s', (fragment, parts) => {
    expect(fragmentParts(fragment).map((p) => [p.text, p.hit])).toEqual(parts);
  });
});

describe('transcriptLines', () => {
  it('splits time, speaker and text; keeps other lines whole', () => {
    expect(transcriptLines('[12:34] Анна: да: конечно\n\n[120:05] ?: \nstray line')).toEqual([
      { time: '12:34', speaker: 'Анна', text: 'да: конечно' },
      { time: '120:05', speaker: '?', text: '' },
      { time: '', speaker: '', text: 'stray line' },
    ]);
  });
});
