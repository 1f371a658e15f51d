import { describe, expect, it } from 'vitest';
import type { Project } from './api';
import { adopt, blankProject, parsePeople } from './projects';

const chat = (id: string) => ({ source: 'telegram', chat_id: id, name: 'Чат ' + id });

describe('projects screen', () => {
  it('reads people from a comma list', () => {
    expect(parsePeople(' Анна, Борис ,, ,Вера ')).toEqual(['Анна', 'Борис', 'Вера']);
    expect(parsePeople('')).toEqual([]);
  });

  it('adopts a suggestion as a new project and drops suggestions of the same chat', () => {
    const a: Project = { ...blankProject(), name: 'Стройка', chats: [chat('1')], people: ['Иван'], messages: 120 };
    const b: Project = { ...blankProject(), name: 'Стройка (копия)', chats: [chat('1')], messages: 40 };
    const c: Project = { ...blankProject(), name: 'Продажи', chats: [chat('2')], messages: 30 };
    const kept: Project = { ...blankProject(), id: 'p1', name: 'Есть' };
    const r = adopt([kept], [a, b, c], a);
    expect(r.items.map((p) => p.name)).toEqual(['Есть', 'Стройка']);
    expect(r.items[1]).not.toHaveProperty('messages');
    expect(r.items[1].id).toBe('');
    expect(r.items[1].people).toEqual(['Иван']);
    expect(r.suggestions.map((p) => p.name)).toEqual(['Продажи']);
  });
});
