// Reading the host's list payloads (book lists, categories, recycle bin, search
// results, downloads) and formatting their values.
//
// The items have fixed attributes in a fixed order, so each value runs from its
// attribute's opening quote to the text that starts the next attribute (or ends the
// item). The host escapes the values (the predefined entities and character
// references), so a value never holds a raw quote; they are decoded here.
(function () {
  'use strict';

  var BOOK = ['id', 'path', 'name', 'auth', 'pub', 'time', 'downLoadtime', 'totalpages', 'islocked', 'catid',
    'isborrow', 'type', 'size', 'resid'];
  var CAT_COUNTED = ['id', 'name', 'num'];
  var CAT = ['id', 'name'];
  var DOWNLOAD = ['id', 'name', 'totalBytes', 'speed', 'downbytes', 'dir', 'auth', 'pub', 'stats'];

  var ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

  function decode(value) {
    return value.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);/g, function (all, name) {
      if (name.charAt(0) !== '#') return ENTITIES[name];
      var code = name.charAt(1) === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code <= 0x10ffff ? String.fromCodePoint(code) : '\ufffd';
    });
  }

  var scanners = {};

  // The patterns for one item shape, made once.
  function scanner(names) {
    var key = names.join(',');
    if (!scanners[key]) {
      scanners[key] = {
        starts: names.map(function (n) { return new RegExp('\\s*' + n + '\\s*=\\s*"', 'y'); }),
        ends: names.map(function (n, i) {
          return i + 1 < names.length ? new RegExp('"\\s*' + names[i + 1] + '\\s*=\\s*"', 'g') : /"\s*\/>/g;
        }),
      };
    }
    return scanners[key];
  }

  // The items <TAG NAME="value" ... /> of the text from `from` on; {items, end} where
  // end is the position after the last item read. An item whose attributes cannot all
  // be found before the next item starts (one cut short, too) is skipped.
  function items(text, tag, names, from) {
    var out = [];
    var open = '<' + tag + ' ';
    var end = from || 0;
    var pos = text.indexOf(open, end);
    var sc = scanner(names);
    while (pos >= 0) {
      var next = text.indexOf(open, pos + 1);
      var limit = next < 0 ? text.length : next;
      var item = {};
      var cursor = pos + open.length - 1;
      for (var i = 0; i < names.length && item; i++) {
        var start = sc.starts[i];
        start.lastIndex = cursor;
        var stop = sc.ends[i];
        stop.lastIndex = start.exec(text) ? start.lastIndex : text.length;
        var m = stop.exec(text);
        if (!m || m.index > limit) {
          item = null;
        } else {
          item[names[i]] = decode(text.slice(start.lastIndex, m.index));
          cursor = i + 1 < names.length ? m.index + 1 : stop.lastIndex;
        }
      }
      if (item) {
        out.push(item);
        end = cursor;
      }
      pos = next;
    }
    return { items: out, end: end };
  }

  // The list inside <ROOT>…</ROOT>, or null when the text is not such a list.
  function body(text, root) {
    text = String(text == null ? '' : text);
    var open = text.indexOf('<' + root);
    if (open < 0 || !/^[\s>]/.test(text.charAt(open + root.length + 1))) return null;
    return text.slice(text.indexOf('>', open) + 1);
  }

  function parseBookResult(text) {
    var list = body(text, 'bookResult');
    if (list === null) return null;
    var cats = items(list, 'cat', CAT_COUNTED);
    return { cats: cats.items, books: items(list, 'book', BOOK, cats.end).items };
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
    return list === null ? null : items(list, 'book', DOWNLOAD).items;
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
    parseCategories: parseCategories,
    parseDownloads: parseDownloads,
    progress: progress,
    progressText: progressText,
    bytes: bytes,
    day: day,
    number: number,
  };
})();
