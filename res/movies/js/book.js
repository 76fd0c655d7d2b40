// The reader movie: asks the host for the book (getBook), fetches the blocks of pages
// it shows from the loopback page service (getBookStream -> bookStream -> GET of the
// URL) and shows each page in a sandboxed frame without scripts. Bookmarks, notes and
// drawn lines are stored through the host; so is the page and the view when the
// window closes.
//
// Pages live in their own coordinate space: 600 CSS pixels wide and as high as the
// block says (800 unless the page runs longer). The content text's boxes, and so the
// search highlights, are in that space; a page box holds the page at that size and is
// scaled as a whole with a CSS transform, so page and highlights always agree.
//
// Spreads: the cover (page 1) alone, then [2,3], [4,5], ... The page box names the
// left page of the spread; turning goes by spread in two-page view, by page in
// one-page view.
//
// Scale (the reading habit's "scale"): a percentage of the size at which a spread
// fits the stage (100 = fit page); 0 = fit width.
//
// Blocks: only those of the visible spread are fetched, then one spread ahead and one
// back; at most CACHE_BLOCKS stay in memory. The page service holds one block at a
// time, so requests go one after another.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };

  // The book's own words in the window (its name, chapters, hits): text without a CJK
  // character is set in a Latin font first, or the interface's CJK font draws its
  // quotes and dashes full width ("Transcriber’ s").
  var CJK = /[\u1100-\u11ff\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\ufe30-\ufe4f\uff00-\uffef]/;
  function bookText(el, text, lead) {
    el.textContent = (lead || '') + text;
    el.classList.toggle('latin', text !== '' && !CJK.test(text));
  }

  var PAGE_WIDTH = 600;
  var PAGE_HEIGHT = 800;
  var GAP = 2;
  var CACHE_BLOCKS = 6;
  var ZOOM_STEPS = [50, 67, 75, 90, 100, 110, 125, 150, 175, 200, 250, 300];
  var FIT_WIDTH = 0;
  var FIT_PAGE = 100;
  // Text sizes of a reader's own (converted) books, which the host lays out again; store
  // books keep their pages and only zoom.
  var TEXT_SIZES = [14, 16, 18, 20, 22, 24, 26, 28, 32, 36, 40];
  var TEXT_DEFAULT = { size: 20, spacing: 1, margins: 1 };
  var STEP_NAMES = [['紧', '中', '松'], ['窄', '中', '宽']];
  // A block that gets no bookStream (the host has no such block) is given up after this.
  var STREAM_TIMEOUT_MS = 1500;

  var book = {
    id: '0', resid: '0', folder: '', page: 1, total: 0, name: '', author: '',
    double: true, scale: FIT_PAGE, showflip: true, shownexttips: true, notInLibrary: true,
    text: null,             // { size, spacing, margins } of a converted book, else null
    layout: null,           // the layout the blocks came from
  };
  var generation = 0;       // bumped when the book is laid out again: older blocks are dropped
  var opened = false;
  var blocks = {};          // block number -> { start, end, pages: {n: {doc, height}}, failed, legacy, used }
  var blockSize = 10;       // pages per block, as the first block fetched tells
  var pending = null;       // { number, timer } asked for, waiting for bookStream and the fetch
  var wanted = [];          // block numbers to fetch, most needed first
  var useClock = 0;
  var marks = [];           // page numbers with a bookmark
  var notes = [];           // { page, id, x, y, text }
  var lines = [];           // { page, id, x, y, width, type, style, color }
  var hits = [];            // search results: { page, snippet }
  var highlights = {};      // page -> [rects]
  var searching = false;
  var penOn = false;
  var maximized = false;
  var slots = [];           // the page boxes on the stage, left to right
  var noticeTimer = null;

  // Counters the benchmark and the tests read.
  window.__reader = { requests: 0, blocks: blocks, spread: function () { return spreadOf(book.page); } };

  function attr(value) {
    return String(value === undefined || value === null ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&apos;');
  }

  function element(name, attrs) {
    var text = '<' + name;
    Object.keys(attrs).forEach(function (k) { text += ' ' + k + '="' + attr(attrs[k]) + '"'; });
    return text + '/>';
  }

  function status(text) { $('statusText').textContent = text || ''; }

  function notice(text) {
    var n = $('notice');
    n.textContent = text || '';
    n.hidden = !text;
  }

  // ---- the book ----

  Lexora.on.bookInfo = function () {
    var a = Array.prototype.slice.call(arguments);
    window.__reader.bookInfoAt = performance.now();
    var ids = (a[0] || '0-0').split('-');
    book.id = ids[0] || '0';
    book.resid = ids[1] || '0';
    book.folder = a[1] || '';
    book.page = Math.max(1, parseInt(a[2], 10) || 1);
    book.name = a[3] || '';
    book.author = a[4] || '';
    Lexora.theme.apply(Lexora.theme.colour(a[6], a[5]));
    book.total = Math.max(0, parseInt(a[7], 10) || 0);
    // The view and the zoom are the movie's while the book is open (the host stores
    // them when it closes): a new layout keeps them.
    if (!opened) {
      book.double = a[8] !== 'false';
      book.scale = habitScale(a[9]);
    }
    book.showflip = a[11] !== 'false';
    book.shownexttips = a[12] !== 'false';
    book.notInLibrary = a[14] === 'true';
    var text = /^(\d+),(\d),(\d)$/.exec(a[15] || '');
    book.text = text ? { size: +text[1], spacing: +text[2], margins: +text[3] } : null;
    var layout = (a[15] || '') + '|' + book.total;
    if (opened) status('');
    if (opened && layout !== book.layout) { newLayout(); window.__reader.layouts = (window.__reader.layouts || 0) + 1; }
    window.__reader.textSize = book.text ? book.text.size : 0;
    book.layout = layout;
    showTextTools();

    bookText($('bookName'), book.name || '未命名图书');
    // The library's card says the same for an author it does not know ("未知" stored).
    bookText($('bookAuthor'), /^\s*(未知)?\s*$/.test(book.author) ? '作者不详' : book.author, '　');
    document.title = book.name || '阅读窗口';
    $('pageTotal').textContent = String(book.total);
    ['btnMark', 'btnNote'].forEach(function (id) { $(id).disabled = book.notInLibrary; });
    $('btnPen').disabled = false;
    $('btnAdd').hidden = !book.notInLibrary;
    fitBar();
    if (book.page > book.total && book.total > 0) book.page = book.total;
    book.page = spreadOf(book.page)[0];
    render();
    fetchNeeded();
    if (!book.notInLibrary) {
      Lexora.request('getLabel');
      Lexora.request('getRemark');
    }
    Lexora.request('getLine');
    Lexora.request('getToc');
    if (book.shownexttips && !opened) showTips();
    opened = true;
  };

  // The book laid out again: every block, highlight and hit of the old pages goes; a
  // search runs again on the new ones.
  function newLayout() {
    ++generation;
    window.__reader.layoutAt = performance.now();
    window.__reader.pageAt = 0;
    Object.keys(blocks).forEach(function (k) { delete blocks[k]; });
    if (pending) { clearTimeout(pending.timer); pending = null; }
    wanted = [];
    slots.forEach(function (slot) { slot.page = 0; slot.glyphRects = null; });
    highlights = {};
    hitCounts = {};
    status('');
    if (words) startSearch(words);
  }

  function showTextTools() {
    ['btnTextSmaller', 'btnTextBigger', 'btnSpacing', 'btnMargins'].forEach(function (id) { $(id).hidden = !book.text; });
    if (!book.text) return;
    $('btnTextSmaller').disabled = book.text.size <= TEXT_SIZES[0];
    $('btnTextBigger').disabled = book.text.size >= TEXT_SIZES[TEXT_SIZES.length - 1];
    $('btnSpacing').textContent = '行距' + STEP_NAMES[0][book.text.spacing];
    $('btnMargins').textContent = '边距' + STEP_NAMES[1][book.text.margins];
    $('btnTextSmaller').title = '文字变小 (Ctrl+-)，现为 ' + book.text.size + ' 像素';
    $('btnTextBigger').title = '文字变大 (Ctrl++)，现为 ' + book.text.size + ' 像素';
  }

  // Asks the host for another size (or spacing, or margins); bookInfo follows once the
  // book has been laid out again.
  function setText(change) {
    if (!book.text) return;
    var next = { size: book.text.size, spacing: book.text.spacing, margins: book.text.margins };
    Object.keys(change).forEach(function (k) { next[k] = change[k]; });
    if (next.size === book.text.size && next.spacing === book.text.spacing && next.margins === book.text.margins) return;
    status('正在重新排版…');
    // Marks wait for the new layout: one made now would be placed in the old one.
    ['btnMark', 'btnNote', 'btnPen'].forEach(function (id) { $(id).disabled = true; });
    penOn = false;
    window.__reader.askedAt = performance.now();
    Lexora.request('setTextSize', element('pxp', {
      size: next.size, spacing: next.spacing, margins: next.margins, page: book.page,
    }));
  }

  function textStep(direction) {
    if (!book.text) return;
    var size = book.text.size;
    var next = direction > 0 ? TEXT_SIZES.filter(function (s) { return s > size; })[0]
      : TEXT_SIZES.filter(function (s) { return s < size; }).pop();
    if (next) setText({ size: next });
  }

  Lexora.on.configresult = function (text) {
    var root = Lexora.parseXml(text);
    if (!root) return;
    var logo = $('logo');
    logo.textContent = root.getAttribute('logotips') || '';
    var url = root.getAttribute('logourl') || '';
    if (/^https?:\/\//i.test(url)) logo.href = url;
  };

  // The host's answer to addToLibrary: the book now has a library id.
  Lexora.on.addResult = function (result, id) {
    if (result !== '0') { status('未能加入书库'); return; }
    book.id = id || book.id;
    book.notInLibrary = false;
    ['btnMark', 'btnNote'].forEach(function (b) { $(b).disabled = false; });
    $('btnAdd').hidden = true;
    fitBar();
    status('已加入书库');
  };

  // ---- blocks ----

  // The block that should hold `page`: a block seen to hold it; else a guess from the
  // block size, counted on from the nearest block seen before the page and kept below
  // the nearest one seen after it. A block that got no answer (beyond the book's last
  // block, or unreadable) bounds the guess from above like one seen after the page.
  function blockFor(page) {
    var below = -1, belowEnd = 1, above = Infinity, aboveFailed = false;
    Object.keys(blocks).forEach(function (key) {
      var k = +key, b = blocks[key];
      if (b.start && page >= b.start && page < b.end) { below = k; belowEnd = -1; return; }
      if (belowEnd === -1) return;
      if (b.start && b.end <= page && k > below) { below = k; belowEnd = b.end; }
      if (((b.start && b.start > page) || (b.failed && !b.start)) && k < above) { above = k; aboveFailed = !b.start; }
    });
    if (belowEnd === -1) return below;
    var n = below + 1 + Math.floor((page - belowEnd) / blockSize);
    if (n >= above) n = above - 1;
    // Nothing left between the two: a block that got no answer is the page's own.
    if (n <= below) n = aboveFailed ? above : below + 1;
    return n;
  }

  function pageData(page) {
    var b = blocks[blockFor(page)];
    if (!b) return null;
    if (b.failed || b.legacy) return b;
    return b.pages[page] || null;
  }

  // Visible spread first, then one ahead, then one back.
  function neededBlocks() {
    var order = [];
    var here = spreadOf(book.page);
    var ahead = spreadOf(here[here.length - 1] + 1);
    var back = here[0] > 1 ? spreadOf(here[0] - 1) : [];
    here.concat(ahead, back).forEach(function (p) {
      if (p < 1 || p > book.total) return;
      var n = blockFor(p);
      if (order.indexOf(n) < 0) order.push(n);
    });
    return order;
  }

  function fetchNeeded() {
    wanted = neededBlocks().filter(function (n) { return !blocks[n]; });
    nextBlock();
  }

  function nextBlock() {
    if (pending || !wanted.length) return;
    var number = wanted.shift();
    if (blocks[number]) { nextBlock(); return; }
    pending = { number: number };
    window.__reader.requests++;
    Lexora.request('getBookStream', String(number));
    pending.timer = setTimeout(function () {
      if (pending && pending.number === number) finishBlock(number, { failed: true, pages: {} });
    }, STREAM_TIMEOUT_MS);
  }

  Lexora.on.bookStream = function (url, length) {
    if (!pending) return;
    var number = pending.number;
    var gen = generation;
    window.__reader.lastUrl = url;
    clearTimeout(pending.timer);
    fetch(url).then(function (r) { return r.arrayBuffer(); }).then(function (buf) {
      var bytes = new Uint8Array(buf);
      var expected = parseInt(length, 10);
      if (!isNaN(expected) && bytes.length > expected) bytes = bytes.subarray(0, expected);
      if (gen === generation) finishBlock(number, parseBlock(bytes));
    }).catch(function () {
      if (gen === generation) finishBlock(number, { failed: true, pages: {} });
    });
  };

  function finishBlock(number, block) {
    if (pending && pending.number === number) pending = null;
    block.used = ++useClock;
    blocks[number] = block;
    if (block.start && block.end > block.start && number === Math.floor((block.start - 1) / (block.end - block.start))) {
      blockSize = block.end - block.start;
    }
    trimCache();
    render();
    fetchNeeded();
  }

  function trimCache() {
    var keep = neededBlocks();
    var numbers = Object.keys(blocks).map(Number);
    if (numbers.length <= CACHE_BLOCKS) return;
    numbers.filter(function (n) { return keep.indexOf(n) < 0; })
      .sort(function (a, b) { return blocks[a].used - blocks[b].used; })
      .slice(0, numbers.length - CACHE_BLOCKS)
      .forEach(function (n) { delete blocks[n]; });
  }

  // A block's pages as small documents of their own: the block's style and one page.
  function parseBlock(bytes) {
    var sig = String.fromCharCode(bytes[0] || 0, bytes[1] || 0, bytes[2] || 0);
    if (sig === 'FWS' || sig === 'CWS' || sig === 'ZWS') return { legacy: true, pages: {} };
    var html = new TextDecoder('utf-8').decode(bytes);
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var style = '';
    doc.querySelectorAll('head style').forEach(function (s) { style += s.textContent; });
    var block = { pages: {}, start: 0, end: 0 };
    var meta = doc.querySelector('meta[name="lxb-block"]');
    var m = meta && /startpage=(\d+);pages=(\d+)/.exec(meta.getAttribute('content') || '');
    if (m) { block.start = +m[1]; block.end = +m[1] + +m[2]; }
    // A typeset book whose spreads turn right to left says so in every block.
    if (meta && /;progression=rtl/.test(meta.getAttribute('content') || '')) book.rtl = true;
    doc.querySelectorAll('[data-page]').forEach(function (el) {
      var n = parseInt(el.getAttribute('data-page'), 10);
      if (!(n > 0)) return;
      var height = parseInt(el.getAttribute('data-height'), 10) || PAGE_HEIGHT;
      block.pages[n] = {
        height: height,
        // Pages of books written before the writer laid HTML out itself flow freely:
        // the content text's boxes do not describe them, so no highlight is drawn there.
        flow: !!el.querySelector('.lxb-flow'),
        // Pages of typeset books draw lines of text: a hit's boxes are read from the
        // drawn glyphs (see setHighlights), the content text gives its paragraph only.
        set: el.classList.contains('lxb-set'),
        doc: '<!DOCTYPE html><html><head><meta charset="utf-8"><style>' + style + '</style>' +
          '<style>html,body{margin:0;overflow:hidden;background:transparent}' +
          '[data-page]{display:block!important;margin:0!important}</style></head><body>' +
          el.outerHTML + '</body></html>',
      };
      if (!block.start || n < block.start) block.start = block.start || n;
    });
    if (!m) {
      var numbers = Object.keys(block.pages).map(Number);
      if (numbers.length) { block.start = Math.min.apply(null, numbers); block.end = Math.max.apply(null, numbers) + 1; }
    }
    return block;
  }

  // ---- spreads and scale ----

  function spreadOf(page) {
    page = Math.min(Math.max(1, page | 0), Math.max(1, book.total));
    if (!book.double || page === 1) return [page];
    var left = page % 2 === 0 ? page : page - 1;
    return left + 1 <= book.total ? [left, left + 1] : [left];
  }

  function habitScale(text) {
    var s = parseInt(text, 10);
    if (s === FIT_WIDTH) return FIT_WIDTH;
    return isNaN(s) ? FIT_PAGE : Math.min(300, Math.max(50, s));
  }

  // The CSS scales at which a spread fits the stage: whole pages, and the width. Long
  // pages fit by their first 800 pixels and scroll.
  function fitScales() {
    var stage = $('stage');
    var pad = 16;
    var width = Math.max(100, stage.clientWidth - 2 * pad);
    var height = Math.max(100, stage.clientHeight - 2 * pad);
    var n = book.double ? 2 : 1;  // the cover alone keeps the size of a spread's pages
    var fitWidth = (width - GAP * (n - 1)) / (PAGE_WIDTH * n);
    return { width: fitWidth, page: Math.min(fitWidth, height / PAGE_HEIGHT) };
  }

  function pageScale() {
    var fit = fitScales();
    return book.scale === FIT_WIDTH ? fit.width : fit.page * book.scale / 100;
  }

  // Zoom steps are percentages of fit page; from fit width the step starts at the
  // percentage fit width stands for.
  function zoom(direction) {
    var fit = fitScales();
    var current = book.scale === FIT_WIDTH ? Math.round(fit.width / fit.page * 100) : book.scale;
    var next;
    if (direction > 0) next = ZOOM_STEPS.filter(function (s) { return s > current; })[0] || ZOOM_STEPS[ZOOM_STEPS.length - 1];
    else next = ZOOM_STEPS.filter(function (s) { return s < current; }).pop() || ZOOM_STEPS[0];
    setScale(next);
  }

  function setScale(scale) {
    book.scale = scale;
    layout();
    updateView();
  }

  // ---- showing pages ----

  function makeSlot() {
    var box = document.createElement('div');
    box.className = 'page';
    var sheet = document.createElement('div');
    sheet.className = 'sheet';
    var overlay = document.createElement('div');
    overlay.className = 'overlay';
    sheet.appendChild(overlay);
    box.appendChild(sheet);
    var slot = { box: box, sheet: sheet, overlay: overlay, page: 0, content: null, frame: null, overlayKey: '' };
    attachPen(slot);
    attachLinks(slot);
    return slot;
  }

  // ---- links ----
  // A typeset page draws its links to other pages as <a data-go="page">. The frame
  // runs no script and takes no clicks: the overlay above it finds the link under the
  // pointer from the drawn boxes. Following one remembers the page it left; 返回 and
  // Alt+← go back there.
  var back = [];            // pages links were followed from, the last on top
  window.__reader.back = back;

  function linkAt(slot, e) {
    if (!slot.data || !slot.data.set || !slot.frame) return 0;
    var doc = null;
    try { doc = slot.frame.contentDocument; } catch (x) { doc = null; }
    if (!doc) return 0;
    var r = slot.overlay.getBoundingClientRect();
    var s = r.width / PAGE_WIDTH;
    if (!(s > 0)) return 0;
    var x = (e.clientX - r.left) / s, y = (e.clientY - r.top) / s;
    var found = 0;
    doc.querySelectorAll('a[data-go]').forEach(function (a) {
      Array.prototype.forEach.call(a.getClientRects(), function (b) {
        if (x >= b.left && x <= b.right && y >= b.top && y <= b.bottom) found = parseInt(a.getAttribute('data-go'), 10) || 0;
      });
    });
    return found > 0 && found <= book.total ? found : 0;
  }

  function attachLinks(slot) {
    slot.overlay.addEventListener('click', function (e) {
      if (penOn || modalOpen()) return;
      var to = linkAt(slot, e);
      if (!to) return;
      e.stopPropagation();
      follow(to);
    });
    slot.overlay.addEventListener('mousemove', function (e) {
      var cursor = !penOn && linkAt(slot, e) ? 'pointer' : '';
      if (slot.overlay.style.cursor !== cursor) slot.overlay.style.cursor = cursor;
    });
  }

  function follow(page) {
    var from = book.page;
    if (spreadOf(page)[0] === from) return;
    back.push(from);
    goTo(page);
    showBack();
  }

  function goBack() {
    if (!back.length) return;
    goTo(back.pop());
    showBack();
  }

  function showBack() { $('btnBack').hidden = !back.length; }

  // Puts page `page` into the slot; the frame is kept when it already shows that page.
  function fill(slot, page) {
    var data = pageData(page);
    var key = data ? (data.doc ? 'doc' : data.legacy ? 'legacy' : 'failed') : 'wait';
    if (slot.page === page && slot.content === key && (key !== 'doc' || slot.data === data)) return;
    slot.page = page;
    slot.content = key;
    slot.data = data;
    slot.box.dataset.page = String(page);
    slot.overlay.dataset.page = String(page);
    if (slot.frame) { slot.frame.remove(); slot.frame = null; }
    if (slot.label) { slot.label.remove(); slot.label = null; }
    slot.box.classList.toggle('empty', key === 'legacy' || key === 'failed');
    if (key === 'doc') {
      var frame = document.createElement('iframe');
      // Still no scripts in the page; a typeset page's text is read for highlights.
      frame.setAttribute('sandbox', data.set ? 'allow-same-origin' : '');
      frame.setAttribute('referrerpolicy', 'no-referrer');
      frame.title = '第 ' + page + ' 页';
      frame.style.height = data.height + 'px';
      frame.addEventListener('load', function () {
        slot.box.dataset.loaded = '1';
        if (data.set && highlights[page]) { slot.overlayKey = ''; drawOverlay(slot); }
        if (!window.__reader.firstPageAt) window.__reader.firstPageAt = performance.now();
        if (!window.__reader.pageAt) window.__reader.pageAt = performance.now();
      });
      delete slot.box.dataset.loaded;
      frame.srcdoc = data.doc;
      slot.sheet.insertBefore(frame, slot.overlay);
      slot.frame = frame;
    } else if (key !== 'wait') {
      var label = document.createElement('div');
      label.className = 'label';
      label.textContent = key === 'legacy' ? '不支持的页面格式' : '页面载入失败';
      slot.sheet.insertBefore(label, slot.overlay);
      slot.label = label;
    }
    slot.overlayKey = '';
  }

  // A vertical page draws CJK punctuation in its vertical forms; its text is searched
  // as the book's (each form stands for one character of the same length).
  var VERTICAL_FORMS = (function () {
    var drawn = '\uFE11\uFE12\uFE3F\uFE40\uFE3D\uFE3E\uFE41\uFE42\uFE43\uFE44\uFE3B\uFE3C\uFE39\uFE3A\uFE17\uFE18' +
      '\uFE15\uFE35\uFE36\uFE10\uFE13\uFE14\uFE16\uFE47\uFE48\uFE33\uFE37\uFE38';
    var text = '\u3001\u3002\u3008\u3009\u300A\u300B\u300C\u300D\u300E\u300F\u3010\u3011\u3014\u3015\u3016\u3017' +
      '\uFF01\uFF08\uFF09\uFF0C\uFF1A\uFF1B\uFF1F\uFF3B\uFF3D\uFF3F\uFF5B\uFF5D';
    var map = {};
    for (var i = 0; i < drawn.length; i++) map[drawn[i]] = text[i];
    return map;
  })();

  // The boxes of every occurrence of the search words on a typeset page, from the
  // glyphs its frame draws (the page's own coordinates: the frame is not scaled
  // inside its box). The page text is its lines' texts joined, as in the content text.
  function glyphBoxes(slot) {
    if (!highlights[slot.page] || !words) return [];
    var doc = null;
    try { doc = slot.frame && slot.frame.contentDocument; } catch (e) { doc = null; }
    if (!doc || !doc.body) return [];
    var nodes = [], text = '';
    doc.querySelectorAll('.lxb-set p').forEach(function (p) {
      var walker = doc.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        nodes.push({ node: n, at: text.length });
        text += n.data.replace(/[\uFE10-\uFE48]/g, function (c) { return VERTICAL_FORMS[c] || c; });
      }
    });
    var rects = [];
    function locate(offset) {
      var i = nodes.length - 1;
      while (i > 0 && nodes[i].at > offset) i--;
      return { node: nodes[i].node, offset: Math.min(offset - nodes[i].at, nodes[i].node.data.length) };
    }
    for (var at = text.indexOf(words); at >= 0 && nodes.length; at = text.indexOf(words, at + words.length)) {
      var range = doc.createRange();
      var a = locate(at), b = locate(at + words.length);
      range.setStart(a.node, a.offset);
      range.setEnd(b.node, b.offset);
      Array.prototype.forEach.call(range.getClientRects(), function (r) {
        if (r.width > 0 && r.height > 0) rects.push({ xmin: r.left, xmax: r.right, ymin: r.top, ymax: r.bottom });
      });
    }
    slot.glyphRects = rects;
    return rects;
  }

  function drawOverlay(slot) {
    var page = slot.page;
    var key = JSON.stringify([page, highlights[page] || [], lines.filter(function (l) { return l.page === page; }),
      notes.filter(function (n) { return n.page === page; }), marks.indexOf(page) >= 0, penOn]);
    if (key === slot.overlayKey) return;
    slot.overlayKey = key;
    var overlay = slot.overlay;
    overlay.textContent = '';
    overlay.classList.toggle('pen', penOn);
    (slot.data && slot.data.flow ? [] : slot.data && slot.data.set ? glyphBoxes(slot) : highlights[page] || []).forEach(function (r) {
      var box = document.createElement('div');
      box.className = 'hl';
      box.style.left = r.xmin + 'px';
      box.style.top = r.ymin + 'px';
      box.style.width = Math.max(0, r.xmax - r.xmin) + 'px';
      box.style.height = Math.max(0, r.ymax - r.ymin) + 'px';
      overlay.appendChild(box);
    });
    lines.filter(function (l) { return l.page === page; }).forEach(function (l) {
      var stroke = document.createElement('div');
      stroke.className = 'stroke ' + (l.style || 'solid');
      stroke.style.left = l.x + '%';
      stroke.style.top = l.y + '%';
      stroke.style.width = l.width + '%';
      stroke.style.borderColor = l.color || '#e0463c';
      stroke.title = '双击删除此划线';
      stroke.addEventListener('dblclick', function (e) {
        e.stopPropagation();
        Lexora.request('clearLine', element('line', { bookid: book.id, page: page, id: l.id }));
        lines = lines.filter(function (x) { return x !== l; });
        render();
      });
      overlay.appendChild(stroke);
    });
    notes.filter(function (n) { return n.page === page; }).forEach(function (n) {
      var pin = document.createElement('div');
      pin.className = 'pin';
      pin.style.left = n.x + '%';
      pin.style.top = n.y + '%';
      pin.title = n.text;
      pin.textContent = '✎';
      overlay.appendChild(pin);
    });
    if (marks.indexOf(page) >= 0) {
      var ribbon = document.createElement('div');
      ribbon.className = 'ribbon';
      overlay.appendChild(ribbon);
    }
  }

  // Sizes the page boxes for the current scale; touches no frame.
  function layout() {
    var spread = spreadOf(book.page);
    var s = pageScale();
    slots.forEach(function (slot) {
      var data = slot.data && slot.data.height ? slot.data : null;
      var height = data ? data.height : PAGE_HEIGHT;
      slot.box.style.width = (PAGE_WIDTH * s) + 'px';
      slot.box.style.height = (height * s) + 'px';
      slot.sheet.style.height = height + 'px';
      slot.sheet.style.transform = 'scale(' + s + ')';
    });
    $('pages').classList.toggle('double', spread.length > 1);
  }

  function render() {
    var spread = book.total ? spreadOf(book.page) : [];
    var host = $('pages');
    while (slots.length < spread.length) { slots.push(makeSlot()); }
    while (slots.length > spread.length) { slots.pop().box.remove(); }
    // Right-to-left books show a spread's first page on the right.
    var order = book.rtl ? spread.slice().reverse() : spread;
    slots.forEach(function (slot, i) {
      if (slot.box.parentNode !== host || host.children[i] !== slot.box) host.insertBefore(slot.box, host.children[i] || null);
      fill(slot, order[i]);
      drawOverlay(slot);
    });
    layout();
    updateView();
    var waiting = slots.some(function (slot) { return slot.content === 'wait'; });
    // A notice only when the wait is long enough to be seen; no flash for a quick block.
    clearTimeout(noticeTimer);
    if (waiting) noticeTimer = setTimeout(function () { notice('正在载入页面…'); }, 500);
    else notice('');
  }

  function updateView() {
    $('pageInput').value = book.total ? String(spreadOf(book.page)[0]) : '';
    $('zoomText').textContent = book.scale === FIT_WIDTH ? '适合宽度' : book.scale === FIT_PAGE ? '适合页面' : book.scale + '%';
    $('btnView').textContent = book.double ? '单页' : '双页';
    $('btnFitPage').classList.toggle('on', book.scale === FIT_PAGE);
    $('btnFitWidth').classList.toggle('on', book.scale === FIT_WIDTH);
    $('btnMark').classList.toggle('on', marks.indexOf(book.page) >= 0);
    $('btnPen').classList.toggle('on', penOn);
    $('btnMax').textContent = maximized ? '❐' : '□';
    showChapter();
  }

  function goTo(page) {
    if (!book.total) return;
    page = spreadOf(page)[0];
    if (page === book.page) return;
    book.page = page;
    $('stage').scrollTop = 0;
    render();
    fetchNeeded();
    requestHighlights();
  }

  function step(direction) {
    var spread = spreadOf(book.page);
    goTo(direction > 0 ? spread[spread.length - 1] + 1 : spread[0] - 1);
  }

  function setDouble(on) {
    book.double = on;
    book.page = spreadOf(book.page)[0];
    render();
    fetchNeeded();
    requestHighlights();
  }

  // ---- bookmarks, notes, lines ----

  Lexora.on.setLabel = function (text) {
    var root = Lexora.parseXml(text);
    marks = [];
    if (root) Array.prototype.forEach.call(root.getElementsByTagName('label'), function (el) {
      var p = parseInt(el.getAttribute('pageno'), 10);
      if (p > 0 && marks.indexOf(p) < 0) marks.push(p);
    });
    marks.sort(function (a, b) { return a - b; });
    listMarks();
    render();
  };

  Lexora.on.saveLabelOK = function () { Lexora.request('getLabel'); status('书签已保存'); };

  Lexora.on.setRemark = function (text) {
    var root = Lexora.parseXml(text);
    notes = [];
    if (root) Array.prototype.forEach.call(root.getElementsByTagName('remark'), function (el) {
      notes.push({
        page: parseInt(el.getAttribute('pageno'), 10) || 0,
        id: parseInt(el.getAttribute('id'), 10) || 0,
        x: parseInt(el.getAttribute('markx'), 10) || 0,
        y: parseInt(el.getAttribute('marky'), 10) || 0,
        text: el.getAttribute('text') || '',
      });
    });
    listNotes();
    render();
  };

  Lexora.on.saveRemarkOK = function () { Lexora.request('getRemark'); status('笔记已保存'); };

  Lexora.on.lineResult = function (text) {
    var root = Lexora.parseXml(text);
    lines = [];
    if (root) Array.prototype.forEach.call(root.getElementsByTagName('line'), function (el) {
      lines.push({
        page: parseInt(el.getAttribute('page'), 10) || 0,
        id: parseInt(el.getAttribute('id'), 10) || 0,
        x: parseFloat(el.getAttribute('x')) || 0,
        y: parseFloat(el.getAttribute('y')) || 0,
        width: parseFloat(el.getAttribute('width')) || 0,
        type: el.getAttribute('type') || '',
        style: el.getAttribute('style') || 'solid',
        color: el.getAttribute('color') || '#e0463c',
      });
    });
    render();
  };

  function toggleMark() {
    if (book.notInLibrary) return;
    if (marks.indexOf(book.page) >= 0) {
      Lexora.request('removeLabel', element('label', { pageno: book.page }));
      marks = marks.filter(function (p) { return p !== book.page; });
      listMarks();
      render();
    } else {
      Lexora.request('saveLabel', element('label', { pageno: book.page }));
    }
  }

  function listMarks() {
    var list = $('markList');
    list.textContent = '';
    if (!marks.length) list.innerHTML = '<li class="none">还没有书签</li>';
    marks.forEach(function (p) {
      var li = document.createElement('li');
      li.textContent = '第 ' + p + ' 页';
      li.addEventListener('click', function () { goTo(p); });
      list.appendChild(li);
    });
  }

  function listNotes() {
    var list = $('noteList');
    list.textContent = '';
    if (!notes.length) list.innerHTML = '<li class="none">还没有笔记</li>';
    notes.forEach(function (n) {
      var li = document.createElement('li');
      var head = document.createElement('b');
      head.textContent = '第 ' + n.page + ' 页';
      var body = document.createElement('span');
      body.textContent = n.text;
      var del = document.createElement('button');
      del.textContent = '删除';
      del.addEventListener('click', function (e) {
        e.stopPropagation();
        Lexora.request('removeRemark', '<removemark>' + element('remark', { pageno: n.page, markid: n.id }) + '</removemark>');
        notes = notes.filter(function (x) { return x !== n; });
        listNotes();
        render();
      });
      li.appendChild(head); li.appendChild(body); li.appendChild(del);
      li.addEventListener('click', function () { goTo(n.page); });
      list.appendChild(li);
    });
  }

  function openNote() {
    if (book.notInLibrary) return;
    $('noteText').value = '';
    $('noteDialog').hidden = false;
    $('noteText').focus();
  }

  function saveNote() {
    var text = $('noteText').value.trim();
    $('noteDialog').hidden = true;
    if (!text) return;
    var id = notes.reduce(function (m, n) { return Math.max(m, n.id); }, 0) + 1;
    var onPage = notes.filter(function (n) { return n.page === book.page; }).length;
    Lexora.request('saveRemark', '<addmark>' + element('remark', {
      pageno: book.page, markid: id, markx: 90, marky: 6 + onPage * 6, text: text,
    }) + '</addmark>');
  }

  // Drawing: a drag across the page underlines from its start to its end; positions
  // travel as percentages of the page.
  function attachPen(slot) {
    var overlay = slot.overlay;
    var start = null;
    overlay.addEventListener('mousedown', function (e) {
      if (!penOn || e.button !== 0) return;
      var r = overlay.getBoundingClientRect();
      start = { x: (e.clientX - r.left) / r.width * 100, y: (e.clientY - r.top) / r.height * 100 };
      e.preventDefault();
    });
    overlay.addEventListener('mouseup', function (e) {
      if (!start) return;
      var page = slot.page;
      var r = overlay.getBoundingClientRect();
      var endX = (e.clientX - r.left) / r.width * 100;
      var x = Math.min(start.x, endX), width = Math.abs(endX - start.x);
      var y = start.y;
      start = null;
      if (width < 0.5) return;
      var id = lines.reduce(function (m, l) { return Math.max(m, l.id); }, 0) + 1;
      var line = { page: page, id: id, x: x.toFixed(2), y: y.toFixed(2), width: width.toFixed(2),
        type: 'underline', style: 'solid', color: '#e0463c' };
      Lexora.request('drawLine', element('line', {
        bookid: book.id, page: page, id: id, x: line.x, y: line.y, width: line.width, style: line.style, color: line.color,
      }));
      lines.push({ page: page, id: id, x: +line.x, y: +line.y, width: +line.width, style: 'solid', color: line.color });
      render();
    });
  }

  // ---- search ----
  // The host reports one result per page (its first hit there). The hits are counted
  // from the highlight boxes of each such page: the boxes of one occurrence add up to
  // the width of the search words in character cells (full-width cells are as wide as
  // the font size, the box's height; others half of it), so boxes are grouped until
  // they reach that width.

  var words = '';
  var hitCounts = {};       // page -> number of hits, once its highlight answer came
  var hlQueue = [];         // pages whose highlight boxes are still to ask for
  var hlPending = null;     // { page, timer }

  Lexora.on.searchResult = function (text) {
    var root = Lexora.parseXml(text);
    if (!root) return;
    Array.prototype.forEach.call(root.getElementsByTagName('result'), function (el) {
      var contentPage = parseInt(el.getAttribute('pageNum'), 10) || 0;
      var page = contentPage + 1;
      hits.push({ page: page, snippet: el.textContent || '' });
      askHighlight(page, spreadOf(book.page).indexOf(page) >= 0);
    });
    listHits();
    showCount();
  };

  Lexora.on.searchComplete = function () {
    searching = false;
    showCount();
  };

  function showCount() {
    var state = $('searchState');
    if (!hits.length) { state.textContent = searching ? '正在搜索…' : '没有找到'; return; }
    var total = 0;
    var known = hits.every(function (h) { return hitCounts[h.page] !== undefined; });
    hits.forEach(function (h) { total += hitCounts[h.page] || 0; });
    state.textContent = searching || !known ? '正在搜索… 已找到 ' + total + ' 处' : '共找到 ' + total + ' 处';
  }

  function wordsWidth(size) {
    var width = 0;
    Array.from(words).forEach(function (c) {
      width += c.codePointAt(0) >= 0x800 ? size : size / 2;
    });
    return width;
  }

  function countHits(rects) {
    var n = 0, sum = 0, need = 0;
    rects.forEach(function (r) {
      if (sum === 0) { n++; need = wordsWidth(r.ymax - r.ymin); }
      sum += r.xmax - r.xmin;
      if (sum >= need - 0.5) sum = 0;
    });
    return n;
  }

  function askHighlight(page, urgent) {
    if (highlights[page] || (hlPending && hlPending.page === page)) return;
    var at = hlQueue.indexOf(page);
    if (at >= 0) { if (!urgent) return; hlQueue.splice(at, 1); }
    if (urgent) hlQueue.unshift(page); else hlQueue.push(page);
    pumpHighlights();
  }

  function pumpHighlights() {
    if (hlPending || !hlQueue.length) return;
    var page = hlQueue.shift();
    hlPending = { page: page };
    Lexora.request('searchHightLight', element('hightlightRequest', { pageNo: page }));
    // No answer comes for a page the host does not have.
    hlPending.timer = setTimeout(function () {
      if (hlPending && hlPending.page === page) { hlPending = null; hitCounts[page] = hitCounts[page] || 0; pumpHighlights(); }
    }, 2000);
  }

  Lexora.on.hightLightResult = function (text) {
    var root = Lexora.parseXml(text);
    if (!root) return;
    // Only the answer for the page asked for counts: one for an earlier search, or
    // for a page given up on, is dropped.
    if (!hlPending) return;
    var page = hlPending.page;
    var rects = [];
    var stale = false;
    Array.prototype.forEach.call(root.getElementsByTagName('result'), function (el) {
      if ((parseInt(el.getAttribute('pageno'), 10) || page) !== page) stale = true;
      rects.push({
        xmin: parseFloat(el.getAttribute('xmin')) || 0, xmax: parseFloat(el.getAttribute('xmax')) || 0,
        ymin: parseFloat(el.getAttribute('ymin')) || 0, ymax: parseFloat(el.getAttribute('ymax')) || 0,
      });
    });
    if (stale) return;
    clearTimeout(hlPending.timer);
    hlPending = null;
    highlights[page] = rects;
    // A typeset page's content text is one run: one box per hit.
    var data = pageData(page);
    hitCounts[page] = data && data.set ? rects.length : countHits(rects);
    showCount();
    if (spreadOf(book.page).indexOf(page) >= 0) render();
    pumpHighlights();
  };

  function startSearch(text) {
    if (!text) return;
    if (searching) Lexora.request('SearchCancel');
    words = text;
    hits = [];
    highlights = {};
    hitCounts = {};
    hlQueue = [];
    if (hlPending) { clearTimeout(hlPending.timer); hlPending = null; }
    listHits();
    searching = true;
    showCount();
    render();
    Lexora.request('Search', text);
  }

  function requestHighlights() {
    spreadOf(book.page).forEach(function (p) {
      if (hits.some(function (h) { return h.page === p; })) askHighlight(p, true);
    });
  }

  function listHits() {
    var list = $('searchList');
    list.textContent = '';
    hits.forEach(function (h) {
      var li = document.createElement('li');
      var head = document.createElement('b');
      head.textContent = '第 ' + h.page + ' 页';
      var body = document.createElement('span');
      bookText(body, h.snippet);
      li.appendChild(head); li.appendChild(body);
      li.addEventListener('click', function () { goTo(h.page); });
      list.appendChild(li);
    });
  }

  // ---- contents ----

  // The book's contents in reading order ({level, page, title}); the chapter of a page
  // is the last entry that starts on it or before it.
  var toc = [];

  Lexora.on.tocResult = function (text) {
    var root = Lexora.parseXml(text);
    toc = [];
    if (root) Array.prototype.forEach.call(root.getElementsByTagName('item'), function (el) {
      var page = parseInt(el.getAttribute('page'), 10);
      var title = el.getAttribute('title') || '';
      if (page > 0 && title) toc.push({ page: page, title: title, level: Math.max(1, Math.min(6, parseInt(el.getAttribute('level'), 10) || 1)) });
    });
    listToc();
  };

  function chapterAt(page) {
    var at = -1;
    toc.forEach(function (e, i) { if (e.page <= page && (at < 0 || e.page >= toc[at].page)) at = i; });
    return at;
  }

  function listToc() {
    var list = $('tocList');
    list.textContent = '';
    if (!toc.length) list.innerHTML = '<li class="none">本书没有目录</li>';
    toc.forEach(function (e) {
      var li = document.createElement('li');
      bookText(li, e.title);
      li.tabIndex = -1;
      li.style.setProperty('--level', String(e.level - 1));
      li.addEventListener('click', function () { goTo(e.page); });
      // Enter goes, the arrows move along the list (not through the book).
      li.addEventListener('keydown', function (k) {
        var to = k.key === 'ArrowDown' ? li.nextElementSibling : k.key === 'ArrowUp' ? li.previousElementSibling : null;
        if (k.key === 'Enter') goTo(e.page);
        else if (to) to.focus();
        else return;
        k.preventDefault();
        k.stopPropagation();
      });
      list.appendChild(li);
    });
    showChapter();
  }

  // The title bar names the chapter of the page shown; its entry is marked.
  var chapterTold = -1;
  function showChapter() {
    var at = chapterAt(book.page);
    var items = $('tocList').children;
    if (toc.length) Array.prototype.forEach.call(items, function (li, i) { li.classList.toggle('on', i === at); });
    var chapter = at >= 0 ? toc[at].title : '';
    bookText($('bookChapter'), chapter, chapter ? ' · ' : '');
    document.title = (book.name || '阅读窗口') + (chapter ? ' · ' + chapter : '');
    // The host titles the window the same; told only when the chapter changes.
    if (toc.length && at !== chapterTold) {
      chapterTold = at;
      Lexora.request('pageShown', String(book.page));
    }
  }

  function showSide(tab) {
    $('side').hidden = false;
    document.querySelectorAll('.tabs [data-tab]').forEach(function (b) { b.classList.toggle('on', b.dataset.tab === tab); });
    ['search', 'marks', 'notes', 'toc'].forEach(function (t) { $('tab-' + t).hidden = t !== tab; });
    if (tab === 'search') { $('searchWords').focus(); $('searchWords').select(); }
    if (tab === 'toc') {
      var current = $('tocList').querySelector('li.on') || $('tocList').querySelector('li:not(.none)');
      if (current) { current.focus(); current.scrollIntoView({ block: 'nearest' }); }
    }
  }

  // ---- the toolbar ----

  // Tools that do not fit the bar go into the 更多 menu, the least needed first, and
  // come back as the window widens; the way through the book (书库, the arrows and the
  // page box) always stays. Only then does the title give up more of its width.
  var FOLD_ORDER = [['btnAbout'], ['btnShot'], ['btnSpacing', 'btnMargins'], ['btnPen'], ['btnNote'], ['btnMark'],
    ['btnSearch'], ['btnToc'], ['btnZoomOut', 'zoomText', 'btnZoomIn'], ['btnTextSmaller', 'btnTextBigger'],
    ['btnFitWidth'], ['btnFitPage'], ['btnView'], ['btnAdd']];
  var TITLE_WIDTH = 180;
  var TITLE_MIN = 48;
  var toolWidths = {};      // element id or index -> its width when last shown

  function fitBar() {
    var tools = $('tools');
    var gap = parseFloat(getComputedStyle(tools).columnGap) || 0;
    var folded = {};
    FOLD_ORDER.forEach(function (group) { group.forEach(function (id) { folded[id] = true; }); });
    var keep = 0, count = 0;
    Array.prototype.forEach.call(tools.children, function (c, i) {
      var key = c.id || String(i);
      if (!c.classList.contains('folded') && !c.hidden) toolWidths[key] = c.getBoundingClientRect().width;
      if (folded[c.id] || c.id === 'btnMore' || c.hidden) return;
      keep += toolWidths[key] || 0;
      ++count;
    });
    var groups = FOLD_ORDER.map(function (group) {
      var shown = group.filter(function (id) { return !$(id).hidden; });
      var width = shown.reduce(function (w, id) { return w + (toolWidths[id] || 0) + gap; }, 0);
      return { ids: shown, width: width };
    }).filter(function (g) { return g.ids.length > 0; });
    var all = groups.reduce(function (w, g) { return w + g.width; }, keep + gap * (count - 1));
    var title = document.querySelector('#bar .title');
    var titleNow = title.getBoundingClientRect().width;
    // The tools' own width does not depend on what they hold: the title and the window
    // buttons take theirs first.
    var room = tools.getBoundingClientRect().width + titleNow - TITLE_WIDTH - 1;
    var fold = 0;
    if (all > room) {
      all += (toolWidths.btnMore || 28) + gap;
      while (fold < groups.length && all > room) all -= groups[fold++].width;
    }
    groups.forEach(function (g, i) { g.ids.forEach(function (id) { setFolded($(id), i < fold); }); });
    setFolded($('btnMore'), fold === 0);
    var titleWidth = Math.max(TITLE_MIN, Math.floor(TITLE_WIDTH - Math.max(0, all - room)));
    var basis = '0 1 ' + titleWidth + 'px';
    if (title.style.flex !== basis) title.style.flex = basis;
    if (fold === 0) $('moreMenu').hidden = true;
  }

  function setFolded(el, on) {
    if (el.classList.contains('folded') !== on) el.classList.toggle('folded', on);
  }

  // The menu lists the folded tools as they are now (enabled, switched on) and passes
  // a choice on to the tool itself.
  function openMore() {
    var menu = $('moreMenu');
    menu.textContent = '';
    Array.prototype.forEach.call($('tools').querySelectorAll('button.folded'), function (b) {
      var entry = document.createElement('button');
      entry.type = 'button';
      entry.dataset.for = b.id;
      entry.textContent = (b.classList.contains('on') ? '✓ ' : '') + (b.dataset.label || b.textContent);
      entry.title = b.title;
      entry.disabled = b.disabled;
      entry.addEventListener('click', function () {
        menu.hidden = true;
        b.click();
      });
      menu.appendChild(entry);
    });
    menu.hidden = false;
    var r = $('btnMore').getBoundingClientRect();
    menu.style.top = Math.round(r.bottom + 4) + 'px';
    menu.style.right = Math.max(4, Math.round(window.innerWidth - r.right)) + 'px';
  }

  // ---- the tip and Esc ----

  // The tip is modal: it holds every key and click until 知道了 (Enter, and Esc
  // through the host) or 不再提示; Tab moves between the two.
  function showTips() {
    $('tips').hidden = false;
    $('tipsOk').focus();
  }

  function tipsKey(e) {
    var never = $('tipsNever'), ok = $('tipsOk');
    if (e.key === 'Enter' || e.key === ' ') (document.activeElement === never ? never : ok).click();
    else if (e.key === 'Tab') (document.activeElement === ok ? never : ok).focus();
    e.preventDefault();
  }

  function modalOpen() { return !$('tips').hidden || !$('noteDialog').hidden; }

  // Esc, which the host window takes and hands here first, closes what lies on top;
  // with nothing open the host's rule for the window applies.
  Lexora.on.escape = function () {
    if (!closeTopmost()) Lexora.request('escapeUnhandled');
  };

  function closeTopmost() {
    if (!$('tips').hidden) { $('tipsOk').click(); return true; }
    if (!$('noteDialog').hidden) { $('noteCancel').click(); return true; }
    if (!$('moreMenu').hidden) { $('moreMenu').hidden = true; return true; }
    if (!$('side').hidden) { $('sideClose').click(); return true; }
    return false;
  }

  // ---- window ----

  Lexora.on.vcsetmaxWindow = function () { maximized = true; updateView(); };
  Lexora.on.vcsetnormalWindow = function () { maximized = false; updateView(); };

  function closeBook() {
    if (searching) Lexora.request('SearchCancel');
    Lexora.request('closeWindow', element('close', {
      pagenum: book.page, scale: book.scale, isdouble: book.double ? 'true' : 'false',
    }));
  }

  function screenshot() {
    var boxes = slots.map(function (s) { return s.box.getBoundingClientRect(); });
    if (!boxes.length) return;
    var left = boxes[0], right = boxes[boxes.length - 1];
    Lexora.request('printScreen', element('point', {
      xmin: Math.round(left.left), xmax: Math.round(right.right),
      ymin: Math.round(Math.max(left.top, $('stage').getBoundingClientRect().top)),
      ymax: Math.round(Math.min(left.bottom, $('stage').getBoundingClientRect().bottom)),
    }));
  }

  function toggleFullScreen() {
    if (document.fullscreenElement) {
      if (document.exitFullscreen) document.exitFullscreen();
    } else if (document.documentElement.requestFullscreen) {
      document.documentElement.requestFullscreen().catch(function () {});
    }
  }

  function bind(id, fn) { $(id).addEventListener('click', fn); }

  $('btnBack').addEventListener('click', function (e) { e.stopPropagation(); goBack(); });
  bind('btnPrev', function () { step(-1); });
  bind('btnNext', function () { step(1); });
  bind('btnView', function () { setDouble(!book.double); });
  bind('btnZoomIn', function () { zoom(1); });
  bind('btnZoomOut', function () { zoom(-1); });
  bind('btnFitPage', function () { setScale(FIT_PAGE); });
  bind('btnTextSmaller', function () { textStep(-1); });
  bind('btnTextBigger', function () { textStep(1); });
  bind('btnSpacing', function () { if (book.text) setText({ spacing: (book.text.spacing + 1) % 3 }); });
  bind('btnMargins', function () { if (book.text) setText({ margins: (book.text.margins + 1) % 3 }); });
  bind('btnFitWidth', function () { setScale(FIT_WIDTH); });
  bind('btnMark', toggleMark);
  bind('btnNote', openNote);
  bind('noteSave', saveNote);
  bind('noteCancel', function () { $('noteDialog').hidden = true; });
  bind('btnPen', function () { penOn = !penOn; render(); });
  bind('btnSearch', function () { showSide('search'); });
  bind('btnToc', function () { showSide('toc'); });
  bind('sideClose', function () { $('side').hidden = true; });
  bind('btnShot', screenshot);
  bind('btnAbout', function () { Lexora.request('toabout'); });
  bind('btnLibrary', function () { Lexora.request('Return'); });
  bind('btnAdd', function () { Lexora.request('addToLibrary'); });
  bind('btnMin', function () { Lexora.request('miniWindow'); });
  bind('btnMax', function () { Lexora.request(maximized ? 'callvcnormalWindow' : 'callvcmaxWindow'); });
  bind('btnClose', closeBook);
  bind('btnMore', function () {
    if ($('moreMenu').hidden) openMore();
    else $('moreMenu').hidden = true;
  });
  document.addEventListener('mousedown', function (e) {
    if (!e.target.closest('#moreMenu, #btnMore')) $('moreMenu').hidden = true;
  });
  bind('tipsOk', function () { $('tips').hidden = true; });
  bind('tipsNever', function () { $('tips').hidden = true; Lexora.request('shownexttips'); });
  document.querySelectorAll('.tabs [data-tab]').forEach(function (b) {
    b.addEventListener('click', function () { showSide(b.dataset.tab); });
  });
  $('searchForm').addEventListener('submit', function (e) { e.preventDefault(); startSearch($('searchWords').value); });
  $('pageInput').addEventListener('change', function () { goTo(parseInt($('pageInput').value, 10) || book.page); });
  $('bar').addEventListener('mousedown', function (e) {
    if (e.button === 0 && !maximized && !document.fullscreenElement && !e.target.closest('button,input')) {
      Lexora.request('startMove');
    }
  });
  $('bar').addEventListener('dblclick', function (e) {
    if (!e.target.closest('button,input')) $('btnMax').click();
  });
  $('stage').addEventListener('click', function (e) {
    if (modalOpen() || penOn || e.target.closest('.pin,.stroke')) return;
    var r = $('stage').getBoundingClientRect();
    if (e.clientX < r.left + r.width * 0.2) step(-1);
    else if (e.clientX > r.right - r.width * 0.2) step(1);
  });
  $('stage').addEventListener('wheel', function (e) {
    if (modalOpen()) { e.preventDefault(); return; }
    if (e.ctrlKey) { zoom(e.deltaY < 0 ? 1 : -1); e.preventDefault(); return; }
    var stage = $('stage');
    // A page taller than the stage scrolls first; at its end the wheel turns.
    if (stage.scrollHeight > stage.clientHeight + 1) {
      var atEnd = e.deltaY > 0 ? stage.scrollTop + stage.clientHeight >= stage.scrollHeight - 1 : stage.scrollTop <= 0;
      if (!atEnd) return;
    }
    if (Math.abs(e.deltaY) > 30) { step(e.deltaY > 0 ? 1 : -1); e.preventDefault(); }
  }, { passive: false });
  // The stage changes size with the window, full screen and the side panel.
  new ResizeObserver(function () { layout(); }).observe($('stage'));
  new ResizeObserver(function () {
    $('moreMenu').hidden = true;
    fitBar();
  }).observe($('bar'));
  if (document.fonts) document.fonts.ready.then(fitBar);
  document.addEventListener('keydown', function (e) {
    if (!$('tips').hidden) { tipsKey(e); return; }
    var inField = e.target.closest && e.target.closest('input,textarea');
    // The note's own keys are typing; nothing under it turns or zooms.
    if (!$('noteDialog').hidden) return;
    if (e.key === 'F11') { toggleFullScreen(); e.preventDefault(); return; }
    if (e.ctrlKey && (e.key === 'f' || e.key === 'F')) { showSide('search'); e.preventDefault(); return; }
    // A converted book's text changes size; a store book's pages zoom.
    if (e.ctrlKey && (e.key === '+' || e.key === '=')) { if (book.text) textStep(1); else zoom(1); e.preventDefault(); return; }
    if (e.ctrlKey && (e.key === '-' || e.key === '_')) { if (book.text) textStep(-1); else zoom(-1); e.preventDefault(); return; }
    if (e.ctrlKey && e.key === '0') { if (book.text) setText(TEXT_DEFAULT); else setScale(FIT_PAGE); e.preventDefault(); return; }
    if (inField) return;
    if (e.altKey && e.key === 'ArrowLeft') { goBack(); e.preventDefault(); return; }
    // The side arrows turn the way the spreads lie: in a right-to-left book ← goes on.
    var back = book.rtl ? 'ArrowRight' : 'ArrowLeft', on = book.rtl ? 'ArrowLeft' : 'ArrowRight';
    if (e.key === back || e.key === 'ArrowUp' || e.key === 'PageUp' || (e.key === ' ' && e.shiftKey)) step(-1);
    else if (e.key === on || e.key === 'ArrowDown' || e.key === 'PageDown' || e.key === ' ') step(1);
    else if (e.key === 'Home') goTo(1);
    else if (e.key === 'End') goTo(book.total);
    else if ((e.key === 't' || e.key === 'T') && !e.ctrlKey && !e.altKey && !e.metaKey) showSide('toc');
    else return;
    e.preventDefault();
  });
  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  // The first paint of a page: the benchmark and the tests wait for it.
  var observer = new MutationObserver(function () { window.__reader.lastChange = performance.now(); });
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });

  Lexora.theme.apply(Lexora.theme.PALETTE[0]);
  listMarks();
  listNotes();
  listToc();
  Lexora.request('config');
  Lexora.request('getBook');
})();
