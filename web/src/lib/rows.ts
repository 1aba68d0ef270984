// The download list, the link list and the archive tree draw only the fixed-height rows in view;
// these are the two rules they share.

/** The rows to draw, `first` up to but not including `last`: those in view and `overscan` more on
 * either side. A list that has just shrunk can still report a scroll position below its end, so
 * the position is clamped first and the view never comes up empty. */
export function rowsInView(scrollTop: number, viewHeight: number, count: number, rowHeight: number, overscan: number) {
  const top = Math.min(scrollTop, Math.max(0, count * rowHeight - viewHeight));
  return {
    first: Math.max(0, Math.floor(top / rowHeight) - overscan),
    last: Math.min(count, Math.ceil((top + viewHeight) / rowHeight) + overscan),
  };
}

/** Scrolls the list just enough to show row `index` whole. */
export function scrollRowIntoView(el: HTMLElement, index: number, rowHeight: number) {
  const top = index * rowHeight;
  if (top < el.scrollTop) el.scrollTop = top;
  else if (top + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top + rowHeight - el.clientHeight;
}

/** The row a movement key takes the cursor to in a list of `count` rows (at least one; `at` is -1
 * while no row is current), or null when the key is not one of them. */
export function rowForKey(key: string, at: number, count: number, page: number): number | null {
  const to = (i: number) => Math.max(0, Math.min(count - 1, i));
  switch (key) {
    case "ArrowDown":
      return to(at + 1);
    case "ArrowUp":
      return to(at < 0 ? 0 : at - 1);
    case "PageDown":
      return to(at + page);
    case "PageUp":
      return to(at - page);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
