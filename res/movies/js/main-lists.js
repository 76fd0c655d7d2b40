// Reading the host's list payloads (book lists, categories, recycle bin, search
// results, downloads) and formatting their values.
//
// The items have fixed attributes in a fixed order, so each value runs from its
// attribute's opening quote to the text that starts the next attribute (or ends the
// item); a download may carry one more, `note`, after the last (absent: ''). The host escapes the values (the predefined entities and character
// references), so a value never holds a raw quote; they are decoded here.
//
// A long list is read from the call's text as it came, still escaped once more for the
// call (`escaped`: "&lt;book id =&quot;1&quot; ... /&gt;"), so the movie never decodes
// tens of megabytes it does not show: each value is decoded twice when it is read.
(function () {
  'use strict';

  var BOOK = ['id', 'path', 'name', 'auth', 'pub', 'time', 'downLoadtime', 'totalpages', 'islocked', 'catid',
    'isborrow', 'type', 'size', 'resid'];
  var CAT_COUNTED = ['id', 'name', 'num'];
  var CAT = ['id', 'name'];
  var DOWNLOAD = ['id', 'name', 'totalBytes', 'speed', 'downbytes', 'dir', 'auth', 'pub', 'stats'];
  var DOWNLOAD_EXTRA = 'note';

  var ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

  function decode(value) {
    return value.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);/g, function (all, name) {
      if (name.charAt(0) !== '#') return ENTITIES[name];
      var code = name.charAt(1) === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code <= 0x10ffff ? String.fromCodePoint(code) : '\ufffd';
    });
  }

  var scanners = {};

  // The marks of the two forms of a list.
  function marks(escaped) {
    return escaped ? { lt: '&lt;', gt: '&gt;', quot: '&quot;' } : { lt: '<', gt: '>', quot: '"' };
  }

  function value(raw, escaped) { return decode(escaped ? Lexora.decodeText(raw) : raw); }

  // The patterns for one item shape, made once. `extra` names an attribute that may
  // follow the fixed ones.
  function scanner(names, escaped, extra) {
    var key = names.join(',') + (extra ? '|' + extra : '') + (escaped ? '+' : '');
    if (!scanners[key]) {
      var q = marks(escaped).quot;
      var close = '\\s*/' + marks(escaped).gt;
      var extraStart = extra ? '\\s+' + extra + '\\s*=\\s*' + q : '';
      scanners[key] = {
        starts: names.map(function (n) { return new RegExp('\\s*' + n + '\\s*=\\s*' + q, 'y'); }),
        ends: names.map(function (n, i) {
          if (i + 1 < names.length) return new RegExp(q + '\\s*' + names[i + 1] + '\\s*=\\s*' + q, 'g');
          return extra ? new RegExp(q + '(?=' + close + '|' + extraStart + ')', 'g') : new RegExp(q + close, 'g');
        }),
        extra: extra,
        extraStart: extra && new RegExp(extraStart, 'y'),
        extraEnd: extra && new RegExp(q + close, 'g'),
        close: extra && new RegExp(close, 'y'),
      };
    }
    return scanners[key];
  }

  // One item <TAG NAME="value" ... /> at `pos` (where "<TAG " starts), its attributes
  // found before `limit`: {item, end} with end after the item, or null.
  function itemAt(text, pos, limit, tag, sc, names, escaped) {
    var item = {};
    var cursor = pos + marks(escaped).lt.length + tag.length;
    for (var i = 0; i < names.length; i++) {
      var start = sc.starts[i];
      start.lastIndex = cursor;
      var stop = sc.ends[i];
      stop.lastIndex = start.exec(text) ? start.lastIndex : text.length;
      var m = stop.exec(text);
      if (!m || m.index > limit) return null;
      item[names[i]] = value(text.slice(start.lastIndex, m.index), escaped);
      cursor = i + 1 < names.length ? m.index + marks(escaped).quot.length : stop.lastIndex;
    }
    if (sc.extra) {
      item[sc.extra] = '';
      sc.extraStart.lastIndex = cursor;
      if (sc.extraStart.exec(text)) {
        sc.extraEnd.lastIndex = sc.extraStart.lastIndex;
        var e = sc.extraEnd.exec(text);
        if (!e || e.index > limit) return null;
        item[sc.extra] = value(text.slice(sc.extraStart.lastIndex, e.index), escaped);
        cursor = sc.extraEnd.lastIndex;
      } else {
        sc.close.lastIndex = cursor;
        if (!sc.close.exec(text)) return null;
        cursor = sc.close.lastIndex;
      }
    }
    return { item: item, end: cursor };
  }

  // The items <TAG NAME="value" ... /> of the text from `from` on; {items, end} where
  // end is the position after the last item read. An item whose attributes cannot all
  // be found before the next item starts (one cut short, too) is skipped.
  function items(text, tag, names, from, escaped, extra) {
    var out = [];
    var open = marks(escaped).lt + tag + ' ';
    var end = from || 0;
    var pos = text.indexOf(open, end);
    var sc = scanner(names, escaped, extra);
    while (pos >= 0) {
      var next = text.indexOf(open, pos + 1);
      var found = itemAt(text, pos, next < 0 ? text.length : next, tag, sc, names, escaped);
      if (found) {
        out.push(found.item);
        end = found.end;
      }
      pos = next;
    }
    return { items: out, end: end };
  }

  // A long list read lazily: one pass notes where each item starts (an item cut short,
  // with no end before the next one, is left out); item i is read when first asked for
  // and kept. {length, get(i), id(i)}; id(i) reads only the first attribute.
  function LazyItems(text, tag, names, from, escaped) {
    var m = marks(escaped);
    var open = m.lt + tag + ' ';
    var close = '/' + m.gt;
    var starts = [];
    var pos = text.indexOf(open, from || 0);
    while (pos >= 0) {
      var next = text.indexOf(open, pos + 1);
      // Its end is looked for back from the next item: right there, for an item whole.
      if (text.lastIndexOf(close, (next < 0 ? text.length : next) - 1) >= pos) starts.push(pos);
      pos = next;
    }
    this.text = text;
    this.escaped = !!escaped;
    this.skip = m.lt.length + tag.length;
    this.tag = tag;
    this.names = names;
    this.starts = starts;
    this.read = new Array(starts.length);
    this.length = starts.length;
  }

  LazyItems.prototype.get = function (i) {
    if (i < 0 || i >= this.length) return undefined;
    var item = this.read[i];
    if (!item) {
      // Read from the item's own text: a string however the list is kept.
      var piece = this.text.slice(this.starts[i], i + 1 < this.length ? this.starts[i + 1] : this.text.length);
      var found = itemAt(piece, 0, piece.length, this.tag, scanner(this.names, this.escaped), this.names,
        this.escaped);
      item = found ? found.item : {};
      // An item missing an attribute shows with empty texts rather than shifting the list.
      this.names.forEach(function (n) { if (item[n] === undefined) item[n] = ''; });
      this.read[i] = item;
    }
    return item;
  };

  LazyItems.prototype.id = function (i) {
    if (this.read[i]) return this.read[i].id;
    var q = marks(this.escaped).quot;
    var head = this.text.slice(this.starts[i] + this.skip, this.starts[i] + this.skip + 96);
    var m = new RegExp('^\\s*id\\s*=\\s*' + q + '(.*?)' + q).exec(head);
    return m ? value(m[1], this.escaped) : this.get(i).id;
  };

  // A long list the host keeps and sends a part at a time: its length, and the parts
  // that came so far by place. get(i) is null for a book not here yet; need(first, last)
  // has `ask(from, count)` send for the parts of that span neither here nor asked for;
  // put(from, books) takes an answer. Only the parts used last stay.
  var PART = 100, MAX_ASK = 5, KEEP_PARTS = 200;

  function PagedItems(total, list, first, ask) {
    this.length = total;
    this.list = list;
    this.paged = true;
    this.parts = {};
    this.used = {};
    this.asked = {};
    this.clock = 0;
    this.ask = ask;
    var head = [];
    for (var i = 0; i < first.length; i++) head.push(first.get(i));
    this.put(0, head);
  }

  PagedItems.prototype.get = function (i) {
    if (i < 0 || i >= this.length) return undefined;
    var p = Math.floor(i / PART), part = this.parts[p];
    if (!part || !part[i % PART]) return null;
    this.used[p] = ++this.clock;
    return part[i % PART];
  };

  PagedItems.prototype.id = function (i) {
    var book = this.get(i);
    return book ? book.id : '';
  };

  PagedItems.prototype.put = function (from, books) {
    var self = this;
    if (!books.length) {
      // The host no longer keeps the list (a newer one is on its way): asked again when
      // next in sight.
      for (var p = Math.floor(from / PART); p * PART < from + PART * MAX_ASK; p++) delete this.asked[p];
      return;
    }
    books.forEach(function (book, k) {
      var at = from + k;
      if (at >= self.length) return;
      var part = Math.floor(at / PART);
      if (!self.parts[part]) self.parts[part] = [];
      self.parts[part][at % PART] = book;
      self.used[part] = ++self.clock;
      delete self.asked[part];
    });
    var kept = Object.keys(this.parts);
    if (kept.length <= KEEP_PARTS) return;
    kept.sort(function (a, b) { return self.used[a] - self.used[b]; });
    kept.slice(0, kept.length - KEEP_PARTS).forEach(function (part) {
      delete self.parts[part];
      delete self.used[part];
    });
  };

  PagedItems.prototype.need = function (first, last) {
    var run = -1, length = 0;
    var flush = function (self) {
      if (length) self.ask(self.list, run * PART, length * PART);
      run = -1;
      length = 0;
    };
    for (var p = Math.floor(first / PART); p * PART < Math.min(last, this.length); p++) {
      var missing = !this.parts[p] && !this.asked[p];
      if (missing) {
        if (run < 0) run = p;
        this.asked[p] = true;
        if (++length === MAX_ASK) flush(this);
      } else {
        flush(this);
      }
    }
    flush(this);
  };

  // {total, list} when the list's opening tag says the host keeps it and sends it a part
  // at a time, or null.
  function paging(text, root, escaped) {
    var m = marks(escaped);
    if (!(text instanceof Lexora.Utf8Text)) text = String(text == null ? '' : text);
    var open = text.indexOf(m.lt + root);
    var end = open < 0 ? -1 : text.indexOf(m.gt, open);
    if (end < 0 || end - open > 400) return null;
    var tag = text.slice(open, end);
    if (escaped) tag = Lexora.decodeText(tag);
    var total = /\stotal\s*=\s*"(\d+)"/.exec(tag), list = /\slist\s*=\s*"(\d+)"/.exec(tag);
    return total && list ? { total: number(total[1]), list: list[1] } : null;
  }

  // An answer <bookRange list="…" from="…">books</bookRange>: {list, from, books}, or null.
  function parseBookRange(text) {
    var head = /^\s*<bookRange\s+list\s*=\s*"(\d+)"\s+from\s*=\s*"(\d+)"/.exec(String(text == null ? '' : text));
    var books = head && parseBooks(text, 'bookRange');
    return books ? { list: head[1], from: number(head[2]), books: books } : null;
  }

  // An ordinary array behind the same interface (short lists, tests).
  function listOf(array) {
    return { length: array.length, get: function (i) { return array[i]; }, id: function (i) { return array[i].id; } };
  }

  // The list inside <ROOT>…</ROOT>, or null when the text is not such a list. A long
  // list may be an Lexora.Utf8Text (the bytes of the call), and stays one.
  function body(text, root, escaped) {
    var m = marks(escaped);
    if (!(text instanceof Lexora.Utf8Text)) text = String(text == null ? '' : text);
    var open = text.indexOf(m.lt + root);
    if (open < 0) return null;
    var after = open + m.lt.length + root.length;
    if (!text.startsWith(m.gt, after) && !/^\s/.test(text.slice(after, after + 1))) return null;
    return Lexora.subText(text, text.indexOf(m.gt, after) + m.gt.length);
  }

  // {cats, books}: the categories as an array, the books as a lazy list.
  function parseBookResult(text, escaped) {
    var list = body(text, 'bookResult', escaped);
    if (list === null) return null;
    // The categories come before the first book; only that part is searched for them.
    var firstBook = list.indexOf(marks(escaped).lt + 'book ');
    var cats = items(list.slice(0, firstBook < 0 ? list.length : firstBook), 'cat', CAT_COUNTED, 0, escaped);
    return {
      cats: cats.items,
      books: new LazyItems(list, 'book', BOOK, firstBook < 0 ? cats.end : firstBook, escaped),
    };
  }

  // The books of a list as a lazy list, or null when the text is not such a list.
  function parseBookList(text, root, escaped) {
    var list = body(text, root, escaped);
    return list === null ? null : new LazyItems(list, 'book', BOOK, 0, escaped);
  }

  function parseBooks(text, root) {
    var list = body(text, root);
    return list === null ? null : items(list, 'book', BOOK).items;
  }

  function parseCategories(text) {
    var list = body(text, 'catInfo');
    return list === null ? null : items(list, 'cat', CAT).items;
  }

  function parseDownloads(text) {
    var list = body(text, 'download');
    return list === null ? null : items(list, 'book', DOWNLOAD, 0, false, DOWNLOAD_EXTRA).items;
  }

  function number(text) {
    var n = parseInt(text, 10);
    return isNaN(n) || n < 0 ? 0 : n;
  }

  // "12_300" (current page, page count) as {current, total, percent}.
  function progress(text) {
    var parts = String(text || '').split('_');
    var current = number(parts[0]), total = number(parts[1]);
    var percent = total > 0 ? Math.min(100, Math.round(current * 100 / total)) : 0;
    return { current: current, total: total, percent: percent };
  }

  // The progress line of a book: its stored page against its page total, never above
  // the total; "未读" while the book has never been opened (no reading time, or page 0).
  function progressText(book) {
    var p = progress(book.totalpages);
    var opened = /^\d{8}/.test(String(book.time || '')) && p.current > 0;
    if (!opened) return { percent: 0, text: p.total > 0 ? '未读 · 共 ' + p.total + ' 页' : '未读' };
    if (p.total === 0) return { percent: 0, text: '已读至第 ' + p.current + ' 页' };
    var current = Math.min(p.current, p.total);
    return { percent: p.percent, text: '已读 ' + p.percent + '% · ' + current + '/' + p.total + ' 页' };
  }

  // The library stores "未知" for an author or publisher it does not know (and the host
  // may send nothing): such a value is not shown.
  function known(text) {
    var t = String(text === undefined || text === null ? '' : text).trim();
    return t !== '' && t !== '未知' && t !== '...';
  }

  // The author and publisher line of a card: the author, or the one word for an unknown
  // author the reader window uses too, then the publisher when it is known.
  function authorLine(auth, pub) {
    return (known(auth) ? auth : UNKNOWN_AUTHOR) + (known(pub) ? ' · ' + pub : '');
  }
  var UNKNOWN_AUTHOR = '作者不详';

  function bytes(n) {
    n = number(n);
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MB';
    return (n / 1024 / 1024 / 1024).toFixed(2) + ' GB';
  }

  // A stored time stamp "YYYYMMDDhhmmss" as "YYYY-MM-DD", or "" when it is not one.
  function day(stamp) {
    var m = /^(\d{4})(\d{2})(\d{2})/.exec(String(stamp || ''));
    return m ? m[1] + '-' + m[2] + '-' + m[3] : '';
  }

  Main.lists = {
    items: items,
    parseBookResult: parseBookResult,
    parseBooks: parseBooks,
    parseBookList: parseBookList,
    parseBookRange: parseBookRange,
    paging: paging,
    PagedItems: PagedItems,
    listOf: listOf,
    parseCategories: parseCategories,
    parseDownloads: parseDownloads,
    progress: progress,
    progressText: progressText,
    known: known,
    authorLine: authorLine,
    bytes: bytes,
    day: day,
    number: number,
  };
})();
