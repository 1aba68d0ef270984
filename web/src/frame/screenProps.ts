// What the frame hands every screen it shows: the ids its window's address carries. Kept apart from
// the table of screens so a screen's module never imports the module that loads it.
export interface ScreenProps {
  id?: number;
  pendingId?: number;
}
