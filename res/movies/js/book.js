// The reader movie: asks the host for the book (getBook), fetches the blocks of pages
// from the loopback page service (getBookStream -> bookStream -> GET of the URL) and
// shows them in sandboxed frames without scripts. Bookmarks, notes and drawn lines
// are stored through the host; so is the page and the view when the window closes.
//
// A block is an HTML document whose pages are the elements carrying data-page="N";
// a frame shows one page by hiding the others with a style sheet put in front.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };

  var book = {
    id: '0', resid: '0', folder: '', page: 1, total: 0, name: '', author: '',
    double: false, scale: 100, showflip: true, shownexttips: true, notInLibrary: true,
  };
  var blocks = [];          // block number -> { html, pages: [numbers] } once fetched
  var pageBlock = {};       // page number -> block number
  var queue = [];           // block numbers still to ask for, in order
  var pending = null;       // block number asked for, waiting for bookStream
  var allFetched = false;
  var marks = [];           // page numbers with a bookmark
  var notes = [];           // { page, id, x, y, text }
  var lines = [];           // { page, id, x, y, width, type, style, color }
  var hits = [];            // search results: { page, snippet }
  var highlights = {};      // page -> [rects]
  var searching = false;
  var penOn = false;
  var maximized = false;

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
    var ids = (a[0] || '0-0').split('-');
    book.id = ids[0] || '0';
    book.resid = ids[1] || '0';
    book.folder = a[1] || '';
    book.page = Math.max(1, parseInt(a[2], 10) || 1);
    book.name = a[3] || '';
    book.author = a[4] || '';
    if (a[6]) document.body.style.setProperty('--accent', a[6]);
    book.total = Math.max(0, parseInt(a[7], 10) || 0);
    book.double = a[8] === 'true';
    book.scale = clampScale(parseInt(a[9], 10) || 100);
    book.showflip = a[11] !== 'false';
    book.shownexttips = a[12] !== 'false';
    book.notInLibrary = a[14] === 'true';

    $('bookName').textContent = book.name || '未命名图书';
    $('bookAuthor').textContent = book.author ? '　' + book.author : '';
    $('pageTotal').textContent = String(book.total);
    ['btnMark', 'btnNote'].forEach(function (id) { $(id).disabled = book.notInLibrary; });
    if (book.page > book.total && book.total > 0) book.page = book.total;
    updateView();
    queue = [];
    for (var i = 0; i < Math.max(1, book.total); i++) queue.push(i);
    nextBlock();
    if (!book.notInLibrary) {
      Lexora.request('getLabel');
      Lexora.request('getRemark');
    }
    Lexora.request('getLine');
    if (book.shownexttips) $('tips').hidden = false;
  };

  Lexora.on.configresult = function (text) {
    var root = Lexora.parseXml(text);
    if (!root) return;
    var logo = $('logo');
    logo.textContent = root.getAttribute('logotips') || '';
    var url = root.getAttribute('logourl') || '';
    if (/^https?:\/\//i.test(url)) logo.href = url;
  };

  // Blocks are asked for one at a time: the page service holds one block only.
  function nextBlock() {
    if (pending !== null) return;
    var wanted = missingBlockFor(book.page) ;
    if (wanted === null) {
      if (!queue.length) { allFetched = true; return; }
      wanted = queue[0];
    }
    queue = queue.filter(function (n) { return n !== wanted; });
    if (blocks[wanted]) { nextBlock(); return; }
    pending = wanted;
    status('正在载入页面…');
    Lexora.request('getBookStream', String(wanted));
    // No answer comes for a block the book does not have: the list ends there.
    setTimeout(function () {
      if (pending === wanted) { pending = null; queue = []; allFetched = true; status(''); render(); }
    }, 4000);
  }

  function missingBlockFor(page) {
    if (pageBlock[page] !== undefined || allFetched) return null;
    return queue.length ? queue[0] : null;
  }

  Lexora.on.bookStream = function (url, length) {
    var number = pending;
    if (number === null) return;
    fetch(url).then(function (r) { return r.arrayBuffer(); }).then(function (buf) {
      var bytes = new Uint8Array(buf);
      var expected = parseInt(length, 10);
      if (!isNaN(expected) && bytes.length > expected) bytes = bytes.subarray(0, expected);
      storeBlock(number, bytes);
    }).catch(function () {
      blocks[number] = { html: null, pages: [], failed: true };
    }).then(function () {
      pending = null;
      status('');
      render();
      nextBlock();
    });
  };

  function storeBlock(number, bytes) {
    var sig = String.fromCharCode(bytes[0] || 0, bytes[1] || 0, bytes[2] || 0);
    if (sig === 'FWS' || sig === 'CWS' || sig === 'ZWS') {
      blocks[number] = { html: null, pages: [], legacy: true };
      for (var p = 1; p <= book.total; p++) if (pageBlock[p] === undefined) { pageBlock[p] = number; break; }
      return;
    }
    var html = new TextDecoder('utf-8').decode(bytes);
    var doc = new DOMParser().parseFromString(html, 'text/html');
    var pages = [];
    doc.querySelectorAll('[data-page]').forEach(function (el) {
      var n = parseInt(el.getAttribute('data-page'), 10);
      if (n > 0) { pages.push(n); if (pageBlock[n] === undefined) pageBlock[n] = number; }
    });
    blocks[number] = { html: html, pages: pages };
  }

  // ---- showing pages ----

  function clampScale(s) { return Math.min(300, Math.max(50, s)); }

  function visiblePages() {
    var first = book.page;
    if (book.double && first > 1 && first % 2 === 1) first -= 1;
    var list = [first];
    if (book.double && first + 1 <= book.total) list.push(first + 1);
    return list;
  }

  function pageFrame(page) {
    var wrap = document.createElement('div');
    wrap.className = 'page';
    wrap.style.setProperty('--scale', book.scale / 100);
    var number = pageBlock[page];
    var block = number === undefined ? null : blocks[number];
    if (!block) {
      wrap.classList.add('empty');
      wrap.textContent = allFetched ? '本页没有内容' : '正在载入第 ' + page + ' 页…';
      return wrap;
    }
    if (block.legacy || block.failed) {
      wrap.classList.add('empty');
      wrap.textContent = block.legacy ? '不支持的页面格式' : '页面载入失败';
      return wrap;
    }
    var frame = document.createElement('iframe');
    frame.setAttribute('sandbox', '');
    frame.setAttribute('referrerpolicy', 'no-referrer');
    frame.title = '第 ' + page + ' 页';
    var only = '<style>[data-page]{display:none!important}[data-page="' + page + '"]{display:block!important}' +
      'html,body{margin:0;overflow:hidden}</style>';
    frame.srcdoc = only + block.html;
    wrap.appendChild(frame);

    var overlay = document.createElement('div');
    overlay.className = 'overlay';
    overlay.dataset.page = String(page);
    var layer = document.createElement('div');
    layer.className = 'hl-layer';
    overlay.appendChild(layer);
    (highlights[page] || []).forEach(function (r) {
      var box = document.createElement('div');
      box.className = 'hl';
      box.style.left = r.xmin + 'px';
      box.style.top = r.ymin + 'px';
      box.style.width = Math.max(2, r.xmax - r.xmin) + 'px';
      box.style.height = Math.max(2, r.ymax - r.ymin) + 'px';
      layer.appendChild(box);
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
    attachPen(overlay, page);
    wrap.appendChild(overlay);
    return wrap;
  }

  function render() {
    var host = $('pages');
    host.textContent = '';
    host.classList.toggle('double', book.double);
    visiblePages().forEach(function (p) { host.appendChild(pageFrame(p)); });
    updateView();
  }

  function updateView() {
    $('pageInput').value = book.total ? String(book.page) : '';
    $('zoomText').textContent = book.scale + '%';
    $('btnView').textContent = book.double ? '单页' : '双页';
    $('btnMark').classList.toggle('on', marks.indexOf(book.page) >= 0);
    $('btnPen').classList.toggle('on', penOn);
    $('btnMax').textContent = maximized ? '❐' : '□';
  }

  function goTo(page) {
    if (!book.total) return;
    page = Math.min(book.total, Math.max(1, page | 0));
    if (page === book.page) return;
    book.page = page;
    render();
    nextBlock();
    requestHighlights();
  }

  function step(direction) { goTo(book.page + direction * (book.double ? 2 : 1)); }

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
  function attachPen(overlay, page) {
    overlay.classList.toggle('pen', penOn);
    var start = null;
    overlay.addEventListener('mousedown', function (e) {
      if (!penOn || e.button !== 0) return;
      var r = overlay.getBoundingClientRect();
      start = { x: (e.clientX - r.left) / r.width * 100, y: (e.clientY - r.top) / r.height * 100 };
      e.preventDefault();
    });
    overlay.addEventListener('mouseup', function (e) {
      if (!start) return;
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

  Lexora.on.searchResult = function (text) {
    var root = Lexora.parseXml(text);
    if (!root) return;
    Array.prototype.forEach.call(root.getElementsByTagName('result'), function (el) {
      var contentPage = parseInt(el.getAttribute('pageNum'), 10) || 0;
      hits.push({ page: contentPage + 1, snippet: el.textContent || '' });
    });
    listHits();
  };

  Lexora.on.searchComplete = function () {
    searching = false;
    $('searchState').textContent = hits.length ? '共找到 ' + hits.length + ' 处' : '没有找到';
    requestHighlights();
  };

  Lexora.on.hightLightResult = function (text) {
    var root = Lexora.parseXml(text);
    if (!root) return;
    var byPage = {};
    Array.prototype.forEach.call(root.getElementsByTagName('result'), function (el) {
      var p = parseInt(el.getAttribute('pageno'), 10) || 0;
      (byPage[p] = byPage[p] || []).push({
        xmin: parseFloat(el.getAttribute('xmin')) || 0, xmax: parseFloat(el.getAttribute('xmax')) || 0,
        ymin: parseFloat(el.getAttribute('ymin')) || 0, ymax: parseFloat(el.getAttribute('ymax')) || 0,
      });
    });
    Object.keys(byPage).forEach(function (p) { highlights[p] = byPage[p]; });
    render();
  };

  function startSearch(words) {
    if (!words) return;
    if (searching) Lexora.request('SearchCancel');
    hits = [];
    highlights = {};
    listHits();
    searching = true;
    $('searchState').textContent = '正在搜索…';
    Lexora.request('Search', words);
  }

  function requestHighlights() {
    if (!hits.length) return;
    visiblePages().forEach(function (p) {
      if (hits.some(function (h) { return h.page === p; }))
        Lexora.request('searchHightLight', element('hightlightRequest', { pageNo: p }));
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
      body.textContent = h.snippet;
      li.appendChild(head); li.appendChild(body);
      li.addEventListener('click', function () { goTo(h.page); });
      list.appendChild(li);
    });
  }

  function showSide(tab) {
    $('side').hidden = false;
    document.querySelectorAll('.tabs [data-tab]').forEach(function (b) { b.classList.toggle('on', b.dataset.tab === tab); });
    ['search', 'marks', 'notes'].forEach(function (t) { $('tab-' + t).hidden = t !== tab; });
    if (tab === 'search') $('searchWords').focus();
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
    var first = document.querySelector('#pages .page');
    if (!first) return;
    var r = first.getBoundingClientRect();
    var last = document.querySelectorAll('#pages .page');
    var r2 = last[last.length - 1].getBoundingClientRect();
    Lexora.request('printScreen', element('point', {
      xmin: Math.round(r.left), xmax: Math.round(r2.right), ymin: Math.round(r.top), ymax: Math.round(r.bottom),
    }));
  }

  function bind(id, fn) { $(id).addEventListener('click', fn); }

  bind('btnPrev', function () { step(-1); });
  bind('btnNext', function () { step(1); });
  bind('btnView', function () { book.double = !book.double; render(); requestHighlights(); });
  bind('btnZoomIn', function () { book.scale = clampScale(book.scale + 10); render(); });
  bind('btnZoomOut', function () { book.scale = clampScale(book.scale - 10); render(); });
  bind('btnMark', toggleMark);
  bind('btnNote', openNote);
  bind('noteSave', saveNote);
  bind('noteCancel', function () { $('noteDialog').hidden = true; });
  bind('btnPen', function () { penOn = !penOn; render(); });
  bind('btnSearch', function () { showSide('search'); });
  bind('sideClose', function () { $('side').hidden = true; });
  bind('btnShot', screenshot);
  bind('btnAbout', function () { Lexora.request('toabout'); });
  bind('btnLibrary', function () { Lexora.request('Return'); });
  bind('btnMin', function () { Lexora.request('miniWindow'); });
  bind('btnMax', function () { Lexora.request(maximized ? 'callvcnormalWindow' : 'callvcmaxWindow'); });
  bind('btnClose', closeBook);
  bind('tipsOk', function () { $('tips').hidden = true; });
  bind('tipsNever', function () { $('tips').hidden = true; Lexora.request('shownexttips'); });
  document.querySelectorAll('.tabs [data-tab]').forEach(function (b) {
    b.addEventListener('click', function () { showSide(b.dataset.tab); });
  });
  $('searchForm').addEventListener('submit', function (e) { e.preventDefault(); startSearch($('searchWords').value); });
  $('pageInput').addEventListener('change', function () { goTo(parseInt($('pageInput').value, 10) || book.page); });
  $('bar').addEventListener('mousedown', function (e) {
    if (e.button === 0 && !maximized && !e.target.closest('button,input')) Lexora.request('startMove');
  });
  $('bar').addEventListener('dblclick', function (e) {
    if (!e.target.closest('button,input')) $('btnMax').click();
  });
  $('stage').addEventListener('click', function (e) {
    if (penOn || e.target.closest('.pin,.stroke')) return;
    var r = $('stage').getBoundingClientRect();
    if (e.clientX < r.left + r.width * 0.2) step(-1);
    else if (e.clientX > r.right - r.width * 0.2) step(1);
  });
  $('stage').addEventListener('wheel', function (e) {
    if (e.ctrlKey) { book.scale = clampScale(book.scale + (e.deltaY < 0 ? 10 : -10)); render(); e.preventDefault(); return; }
    if (Math.abs(e.deltaY) > 30) step(e.deltaY > 0 ? 1 : -1);
  }, { passive: false });
  document.addEventListener('keydown', function (e) {
    if (e.target.closest && e.target.closest('input,textarea')) return;
    if (e.key === 'ArrowLeft' || e.key === 'PageUp') step(-1);
    else if (e.key === 'ArrowRight' || e.key === 'PageDown' || e.key === ' ') step(1);
    else if (e.key === 'Home') goTo(1);
    else if (e.key === 'End') goTo(book.total);
    else return;
    e.preventDefault();
  });
  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  listMarks();
  listNotes();
  Lexora.request('config');
  Lexora.request('getBook');
})();
