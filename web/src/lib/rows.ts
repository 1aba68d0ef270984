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
