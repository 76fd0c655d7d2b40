// The theme colour, shared by the movies: the palette the settings offer, the one form
// a colour travels in inside a movie ('#rrggbb'), and the colours derived from it so
// that every text stays readable on it (contrast of at least 4.5:1).
//
// The settings keep the chosen colour as six hex digits without '#' (the settings file
// reads '#' as a comment); colour() accepts that, '#rrggbb', '0xrrggbb' and a palette
// index, and always gives '#rrggbb'.
(function () {
  'use strict';

  var PALETTE = ['#2f6fde', '#13a89e', '#7b5cd6', '#e8772e', '#d9434e', '#4a5568'];
  var DARK = '#1f2430';
  var LIGHT = '#ffffff';
  var MIN_CONTRAST = 4.5;

  function normalise(text) {
    var m = /^\s*(?:#|0x)?([0-9a-fA-F]{6})\s*$/.exec(String(text === undefined || text === null ? '' : text));
    return m ? '#' + m[1].toLowerCase() : null;
  }

  // setcolor when it names a colour, else the palette entry of colorid, else the first.
  function colour(setcolor, colorid) {
    var c = normalise(setcolor);
    if (c) return c;
    var i = parseInt(colorid, 10);
    return PALETTE[i >= 0 && i < PALETTE.length ? i : 0];
  }

  function rgb(hex) {
    var n = parseInt(hex.slice(1), 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
  }

  function hex(c) {
    return '#' + c.map(function (v) { return ('0' + Math.round(v).toString(16)).slice(-2); }).join('');
  }

  // a blended towards b by t (0: a, 1: b), as '#rrggbb'.
  function mix(a, b, t) {
    var to = rgb(b);
    return hex(rgb(a).map(function (v, i) { return v + (to[i] - v) * t; }));
  }

  // Relative luminance and contrast ratio as WCAG 2 defines them.
  function luminance(c) {
    var l = c.map(function (v) {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  }

  function contrast(a, b) {
    var la = luminance(typeof a === 'string' ? rgb(a) : a), lb = luminance(typeof b === 'string' ? rgb(b) : b);
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }

  // The colour mixed towards black until it reads on `paper` (white by default).
  function inkOn(accent, paper) {
    var c = rgb(accent);
    for (var t = 0; t <= 1.0001; t += 0.05) {
      var mixed = c.map(function (v) { return v * (1 - t); });
      if (contrast(mixed, paper || LIGHT) >= MIN_CONTRAST) return hex(mixed);
    }
    return DARK;
  }

  // Sets the theme's custom properties on `root` (the document element by default):
  // --accent, --on-accent (text on the accent), --accent-ink (the accent as text on a
  // light surface) and --accent-soft (a light tint for selected rows).
  function apply(accent, root) {
    accent = normalise(accent) || PALETTE[0];
    var style = (root || document.documentElement).style;
    // White, else our dark ink, else black: the first that reads, or the best of them.
    var candidates = [LIGHT, DARK, '#000000'];
    var on = candidates.filter(function (c) { return contrast(c, accent) >= MIN_CONTRAST; })[0] ||
      candidates.reduce(function (a, b) { return contrast(a, accent) >= contrast(b, accent) ? a : b; });
    style.setProperty('--accent', accent);
    style.setProperty('--on-accent', on);
    style.setProperty('--accent-ink', inkOn(accent));
    // Buttons on the accent are tinted away from their text, never towards it.
    style.setProperty('--tint', on === LIGHT ? 'rgba(0, 0, 0, .16)' : 'rgba(255, 255, 255, .32)');
    style.setProperty('--tint-strong', on === LIGHT ? 'rgba(0, 0, 0, .28)' : 'rgba(255, 255, 255, .5)');
    style.setProperty('--accent-soft', mix(accent, LIGHT, 0.85));
    return accent;
  }

  window.Lexora = window.Lexora || { on: {} };
  window.Lexora.theme = {
    PALETTE: PALETTE,
    MIN_CONTRAST: MIN_CONTRAST,
    colour: colour,
    normalise: normalise,
    contrast: contrast,
    mix: mix,
    apply: apply,
  };
})();
