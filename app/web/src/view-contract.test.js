// The pages' fixtures against the engine's own view JSON. testing/view-shape.json records every
// key path of a real view the engine wrote (a plan with something in every place, and a new
// database's view) with the JSON types found there; the engine's tests keep it equal to what the
// engine writes (core/src/engine_json_test.cpp). So a key renamed in the engine fails there, and
// once the record is written afresh, here, until the fixtures follow; a key renamed in the
// fixtures fails here.
import { describe, expect, it } from 'vitest';
import { makeEmptyView, makeView, views } from './testing/fixtures.js';
import record from './testing/view-shape.json';

function typeOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  return typeof value;
}

// Key paths as the engine's test writes them: "a.b" for a key, "a[]" for the elements of a list.
function addShape(value, path, shape) {
  if (!shape.has(path)) shape.set(path, new Set());
  shape.get(path).add(typeOf(value));
  if (Array.isArray(value)) {
    for (const child of value) addShape(child, `${path}[]`, shape);
  } else if (value !== null && typeof value === 'object') {
    for (const [key, child] of Object.entries(value)) addShape(child, path ? `${path}.${key}` : key, shape);
  }
}

const fixtures = { ...views, makeView: makeView(), makeEmptyView: makeEmptyView() };
const shape = new Map();
for (const view of Object.values(fixtures)) addShape(view, '', shape);

describe("the fixtures and the engine's view JSON", () => {
  it('use only the keys the engine writes', () => {
    const unknown = [...shape.keys()].filter((path) => !(path in record));
    expect(unknown).toEqual([]);
  });

  it('hold every key the engine writes in each record they have', () => {
    // A key is missing when the fixtures have its record (the path it hangs off) but not it; the
    // elements of lists the fixtures leave empty are not asked for.
    const parentOf = (path) => path.slice(0, Math.max(0, path.lastIndexOf('.')));
    const missing = Object.keys(record).filter(
      (path) => path !== '' && !path.endsWith('[]') && shape.has(parentOf(path)) && !shape.has(path),
    );
    expect(missing).toEqual([]);
  });

  it('give each value a type the engine writes there', () => {
    // null is taken wherever the engine writes the key (its optional values are written as null);
    // any other type must be one the engine wrote there, where it wrote more than null.
    const wrong = [];
    for (const [path, types] of shape) {
      const engine = (record[path] ?? []).filter((t) => t !== 'null');
      if (engine.length === 0) continue;
      for (const t of types) {
        if (t !== 'null' && !engine.includes(t)) wrong.push(`${path}: ${t}, engine ${engine.join('|')}`);
      }
    }
    expect(wrong).toEqual([]);
  });

  it('is a record of a real view, not an empty one', () => {
    for (const path of ['welcomed', 'ready.groups[].items[].id', 'yourCall.groups[].items[].path', 'map.classes[].children[].id', 'history.events[].kind', 'grewToday[].delta']) {
      expect(record, path).toHaveProperty([path]);
    }
  });
});
