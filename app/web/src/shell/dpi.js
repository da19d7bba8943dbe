// Sizes and positions in logical units (CSS pixels) and physical units (device pixels).
// Loaded by the page only inside the shell. The shell takes logical units.

export class LogicalSize {
  constructor(width, height) {
    this.width = width;
    this.height = height;
  }
  toLogical() {
    return this;
  }
  toPhysical(scaleFactor) {
    return new PhysicalSize(Math.round(this.width * scaleFactor), Math.round(this.height * scaleFactor));
  }
  toJSON() {
    return { width: this.width, height: this.height };
  }
}

export class PhysicalSize {
  constructor(width, height) {
    this.width = width;
    this.height = height;
  }
  toLogical(scaleFactor) {
    return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor);
  }
  toPhysical() {
    return this;
  }
}

export class LogicalPosition {
  constructor(x, y) {
    this.x = x;
    this.y = y;
  }
  toLogical() {
    return this;
  }
  toPhysical(scaleFactor) {
    return new PhysicalPosition(Math.round(this.x * scaleFactor), Math.round(this.y * scaleFactor));
  }
  toJSON() {
    return { x: this.x, y: this.y };
  }
}

export class PhysicalPosition {
  constructor(x, y) {
    this.x = x;
    this.y = y;
  }
  toLogical(scaleFactor) {
    return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor);
  }
  toPhysical() {
    return this;
  }
}

// The page's device pixels per CSS pixel, as the web view reports it.
export function scaleFactor() {
  return (typeof window !== 'undefined' && window.devicePixelRatio) || 1;
}
