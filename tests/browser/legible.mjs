// Checks of what a person can read on a page, run inside the page from computed styles:
// the contrast of every visible text against the background it is drawn on, and whether an
// address or a name is broken over two lines.

// Every visible text (text nodes, the values and hints of form fields, SVG labels) whose
// contrast is below what it needs: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold).
// Answers { lowest, problems, count }, lowest being the smallest ratio found on the page.
export function contrastReport(page) {
  return page.evaluate(() => {
    function parse(c) {
      const m = /^rgba?\(([\d.]+)[, ]+([\d.]+)[, ]+([\d.]+)(?:[,/ ]+([\d.]+%?))?\)$/.exec(c.trim());
      if (!m) return null;
      let a = m[4] === undefined ? 1 : m[4].endsWith("%") ? parseFloat(m[4]) / 100 : parseFloat(m[4]);
      return [+m[1], +m[2], +m[3], a];
    }
    const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
    // The colour an element's box shows: its own background and those behind it, composed from
    // the first opaque one up (the canvas is white).
    function background(el) {
      const layers = [];
      for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
      }
      let bg = [255, 255, 255, 1];
      for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
      return bg;
    }
    function luminance(c) {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    }
    function ratio(fg, bg) {
      const a = luminance(over(fg, bg)), b = luminance(bg);
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    }
    const found = [];
    function check(el, text, colour) {
      const s = getComputedStyle(el);
      if (s.visibility !== "visible" || parseFloat(s.opacity) === 0) return;
      const fg = parse(colour || (el instanceof SVGElement ? s.fill : s.color));
      if (!fg) return;
      const bg = background(el);
      const size = parseFloat(s.fontSize), bold = parseInt(s.fontWeight, 10) >= 700;
      const need = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5;
      found.push({ text: text.slice(0, 40), ratio: Math.round(ratio(fg, bg) * 100) / 100, need, size,
        fg: s.color, bg: `rgb(${bg.slice(0, 3).map(Math.round).join(", ")})`, tag: el.tagName.toLowerCase(), cls: el.getAttribute("class") || "" });
    }
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      const el = n.parentElement;
      if (!text || !el || el.closest("script, style, select, title, option")) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      if (![...range.getClientRects()].some((r) => r.width > 0 && r.height > 0)) continue;
      check(el, text);
    }
    for (const el of document.querySelectorAll("input, select, textarea")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || el.type === "file" || el.type === "checkbox" || el.type === "hidden") continue;
      const shown = el.tagName === "SELECT" ? (el.selectedOptions[0] || {}).textContent || "" : el.value;
      if (shown) check(el, shown);
      else if (el.placeholder) check(el, el.placeholder, getComputedStyle(el, "::placeholder").color);
    }
    // The file field's button and name are drawn by the browser in its own colours.
    const problems = found.filter((f) => f.ratio < f.need);
    const lowest = found.reduce((m, f) => Math.min(m, f.ratio), Infinity);
    return { lowest, problems, count: found.length, all: found };
  });
}

// Addresses (100.64.0.1, 127.0.0.1:53, 10.5.0.0/24) and the given names wherever they stand in
// the page's text, each one that is drawn over more than one line.
export function brokenInside(page, names) {
  return page.evaluate((names) => {
    const address = /\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?(?:\/\d+)?/g;
    const found = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent;
      if (!n.parentElement || n.parentElement.closest("script, style, select, option, title")) continue;
      const spans = [];
      for (const m of text.matchAll(address)) spans.push([m.index, m[0]]);
      for (const name of names) {
        for (let at = text.indexOf(name); name && at >= 0; at = text.indexOf(name, at + 1)) spans.push([at, name]);
      }
      for (const [at, what] of spans) {
        const range = document.createRange();
        range.setStart(n, at);
        range.setEnd(n, at + what.length);
        // Pieces on one line overlap in height (fonts of a mixed text sit a little apart); a
        // piece wholly below another is on a line of its own.
        const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
        if (rects.some((a) => rects.some((b) => b.top >= a.bottom - 1))) found.push(what);
      }
    }
    return found;
  }, names);
}
