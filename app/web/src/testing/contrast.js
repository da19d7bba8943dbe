// Reads the stylesheet's colours as the page gets them, in the light and the dark theme, and
// computes contrast ratios (WCAG 2: relative luminance, (lighter + 0.05) / (darker + 0.05)).
// Enough CSS for our own stylesheet: rules, comma lists of selectors, @media blocks, custom
// properties and colours written as #rgb or #rrggbb (with or without alpha).

// The top-level blocks of `css` as { prelude, body }, comments removed.
function blocks(css) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const out = [];
  let depth = 0;
  let start = 0;
  let open = -1;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '{') {
      if (depth === 0) open = i;
      depth++;
    } else if (text[i] === '}') {
      depth--;
      if (depth === 0) {
        out.push({ prelude: text.slice(start, open).trim(), body: text.slice(open + 1, i) });
        start = i + 1;
      }
    }
  }
  return out;
}

function declarations(body) {
  const out = new Map();
  for (const part of body.split(';')) {
    const at = part.indexOf(':');
    if (at < 0) continue;
    out.set(part.slice(0, at).trim(), part.slice(at + 1).trim());
  }
  return out;
}

// The stylesheet as its top-level rules (selector list and declarations) and its colour
// variables in both themes.
export function readStylesheet(css) {
  const rules = [];
  const themes = { light: new Map(), dark: new Map() };
  for (const { prelude, body } of blocks(css)) {
    if (prelude.startsWith('@media')) {
      if (!/prefers-color-scheme:\s*dark/.test(prelude)) continue;
      for (const inner of blocks(body)) {
        if (inner.prelude === ':root') for (const [k, v] of declarations(inner.body)) themes.dark.set(k, v);
      }
      continue;
    }
    if (prelude.startsWith('@')) continue;
    const decls = declarations(body);
    if (prelude === ':root') for (const [k, v] of decls) themes.light.set(k, v);
    rules.push({ selectors: prelude.split(',').map((s) => s.trim().replace(/\s+/g, ' ')), decls });
  }
  for (const [k, v] of themes.light) if (!themes.dark.has(k)) themes.dark.set(k, v);
  return { rules, themes };
}

// The value the last rule naming `selector` (alone or in its list) gives `property`, or, for the
// colour of a border or an outline, the shorthand's colour.
export function declared(sheet, selector, property) {
  const wanted = selector.replace(/\s+/g, ' ');
  const names = property === 'border-color' ? ['border-color', 'border'] : property === 'outline-color' ? ['outline-color', 'outline'] : [property];
  for (let i = sheet.rules.length - 1; i >= 0; i--) {
    const rule = sheet.rules[i];
    if (!rule.selectors.includes(wanted)) continue;
    for (const name of names) if (rule.decls.has(name)) return rule.decls.get(name);
  }
  throw new Error(`the stylesheet gives ${selector} no ${property}`);
}

// The one colour in a declared value (a shadow's, a border's or a plain colour), in a theme, as
// [r, g, b, a] with channels 0-255 and alpha 0-1.
export function colourIn(sheet, theme, value) {
  const vars = sheet.themes[theme];
  let text = value;
  for (let n = 0; n < 8 && /var\(--[\w-]+\)/.test(text); n++) {
    text = text.replace(/var\((--[\w-]+)\)/g, (_, name) => {
      if (!vars.has(name)) throw new Error(`no ${name} in the ${theme} theme`);
      return vars.get(name);
    });
  }
  if (/^(white|#fff)$/i.test(text.trim())) text = '#fff';
  const hexes = text.match(/#[0-9a-f]{3,8}\b/gi) ?? [];
  if (hexes.length !== 1) throw new Error(`not one colour in "${value}" (${theme}): ${text}`);
  let hex = hexes[0].slice(1);
  if (hex.length <= 4) hex = [...hex].map((c) => c + c).join('');
  const channels = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const alpha = hex.length === 8 ? parseInt(hex.slice(6, 8), 16) / 255 : 1;
  return [...channels, alpha];
}

// A colour with alpha laid over an opaque one.
export function over([r, g, b, a], [br, bg, bb]) {
  return [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];
}

function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
