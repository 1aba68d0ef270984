// The scheduler's bookkeeping of the queue being edited, apart from the component.
import type { Queue, QueueSchedule } from "../types";

/** The schedule of a queue that has none yet: the core gives a new queue the same one. */
export const SCHEDULE_DEFAULTS: QueueSchedule = {
  startEnabled: false,
  startTime: "23:00",
  mode: "daily",
  onceDate: null,
  days: [0, 1, 2, 3, 4, 5, 6],
  repeatEnabled: false,
  repeatEveryMinutes: 60,
  stopEnabled: false,
  stopTime: "07:30",
  wakeToStart: false,
};

/** "Queue n" with the smallest n from 1 that no queue is named yet. */
export function nextQueueName(queues: readonly Pick<Queue, "name">[]): string {
  const taken = new Set(queues.map((q) => q.name));
  let n = 1;
  while (taken.has(`Queue ${n}`)) n += 1;
  return `Queue ${n}`;
}

/** The edited copy after the store's copy changed: the edits stay, the run state and items follow. */
export function followStore(working: Queue, stored: Queue): Queue {
  return { ...working, running: stored.running, items: stored.items };
}

/** Whether the edited copy holds edits; running and items never count as edits. */
export function isModified(working: Queue | null, stored: Queue | null): boolean {
  if (!working || !stored) return false;
  return JSON.stringify(followStore(working, stored)) !== JSON.stringify(stored);
}

const pad2 = (n: number) => String(n).padStart(2, "0");

/** Today's local date as the schedule writes it: 2026-12-17. */
export function localDate(now: Date = new Date()): string {
  return `${String(now.getFullYear()).padStart(4, "0")}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`;
}

export function withDay(days: readonly number[], day: number, on: boolean): number[] {
  const rest = days.filter((d) => d !== day);
  return on ? [...rest, day].sort((a, b) => a - b) : rest;
}
