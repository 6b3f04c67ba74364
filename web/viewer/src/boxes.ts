// Where each view's box sits on the page, read from the layout once per change of it rather than
// every frame: reading a box after the page changed text forces the browser to lay the page out
// again in the middle of the frame. A resize of the canvas box or of any view box, seen by a
// ResizeObserver, counts as a change; tabs, panels and the window all resize some box they move.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
  bottom: number;
  shown: boolean; // laid out at all (not inside a hidden tab)
}

export class Boxes {
  private version = 0;
  private readonly cache = new Map<Element, { version: number; box: Box }>();
  private readonly observer: ResizeObserver;

  // `onChange` runs after a box changed size, before the browser paints.
  constructor(private readonly onChange: () => void) {
    this.observer = new ResizeObserver(() => this.invalidate());
  }

  // Starts over with these elements (a new layout).
  watch(elements: Element[]): void {
    this.observer.disconnect();
    this.cache.clear();
    for (const el of elements) this.observer.observe(el);
    this.invalidate();
  }

  invalidate(): void {
    ++this.version;
    this.onChange();
  }

  of(el: HTMLElement): Box {
    const hit = this.cache.get(el);
    if (hit && hit.version === this.version) return hit.box;
    const r = el.getBoundingClientRect();
    const box = { left: r.left, top: r.top, width: r.width, height: r.height, bottom: r.bottom, shown: el.offsetParent !== null };
    this.cache.set(el, { version: this.version, box });
    return box;
  }
}
