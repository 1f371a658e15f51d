import { describe, expect, it } from 'vitest';
import { setLang } from './i18n';
import { digQuestion, scheduleLine, topicName } from './shows';

describe('broadcasts', () => {
  it('names a topic by its chat, else by its gist, in the dig question', () => {
    setLang('ru');
    expect(topicName({ chat: ' Acme ', gist: 'счёт' })).toBe('Acme');
    expect(topicName({ chat: '', gist: 'Идея недели' })).toBe('Идея недели');
    expect(digQuestion({ chat: 'Acme', gist: 'счёт' })).toBe('Что по теме «Acme»? Что от меня требуется?');
  });

  it('sums the schedule up, with off for what is not set', () => {
    setLang('en');
    expect(scheduleLine({ morning_at: '08:30', times: ['13:00', '17:30'], on_calendar: true })).toBe(
      'Morning 08:30 · shows 13:00, 17:30 and before calendar breaks',
    );
    expect(scheduleLine({ morning_at: '', times: [], on_calendar: false })).toBe('Morning off · shows off');
    setLang('ru');
  });
});
