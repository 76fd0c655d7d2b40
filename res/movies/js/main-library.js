// The library page (categories, the book list, local search, locks, import and
// export), the recycle bin and the "reading" indicator.
//
// The host's book list names no category, and it also sends the list of category 0
// by itself after every change (a download landed, a book was moved). A list that
// carries the category items is category 0's; otherwise its books tell their category;
// an empty one belongs to what the movie asked for last. A list for another view than
// the one shown means the library changed: the shown view is asked for again.
(function () {
  'use strict';

  var $ = Main.$, el = Main.el, lists = Main.lists;

  var ALL = '0';
  // Cover gradients dark enough at both ends for the white initial on them.
  var COVERS = [['#4a72c2', '#2f5fc4'], ['#a06637', '#8a4a1d'], ['#3d8168', '#267558'], ['#8f61b1', '#7d4bb8'],
    ['#b85562', '#ab3249'], ['#377d8d', '#1d7183'], ['#8d7137', '#7a5c1b'], ['#6a7585', '#4f5a6b']];
  var LOCK_ICON = '<svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true"><path fill="currentColor" ' +
    'd="M5 7V5a3 3 0 0 1 6 0v2h.5A1.5 1.5 0 0 1 13 8.5v5a1.5 1.5 0 0 1-1.5 1.5h-7A1.5 1.5 0 0 1 3 13.5v-5A1.5 1.5 0 0 1 ' +
    '4.5 7H5zm1.5 0h3V5a1.5 1.5 0 0 0-3 0v2z"/></svg>';

  var state = {
    cats: [],                          // {id, name, num} of the user's categories
    view: { kind: 'category', id: ALL }, // or {kind: 'search', key}
    expected: ALL,                     // the category the next empty list belongs to
    books: lists.listOf([]),           // {length, get(i), id(i)}; read lazily (main-lists.js)
    recycle: [],
    selected: {},                      // book id -> true, for the export
    dragged: null,
    pending: null,                     // {book, dialog} waiting for verifyComplete / unlockComplete
  };

  function catName(id) {
    if (id === ALL) return '未分类';
    var cat = state.cats.find(function (c) { return c.id === id; });
    return cat ? cat.name : '';
  }

  function title(book) { return book.name || '未命名图书'; }

  function send(name, attrs) { Lexora.request(name, attrs === undefined ? undefined : Lexora.pxp(attrs)); }

  // --- Asking the host. ---
  function showCategory(id) {
    state.view = { kind: 'category', id: id };
    state.expected = id;
    $('local-key').value = '';
    renderShelfHead();
    renderCats();
    send('toBook', { id: id });
  }

  function search(key) {
    state.view = { kind: 'search', key: key };
    renderShelfHead();
    renderCats();
    send('Search', { key: key, type: '0' });
  }

  function reloadView() {
    if (state.view.kind === 'search') {
      send('Search', { key: state.view.key, type: '0' });
    } else {
      state.expected = state.view.id;
      send('toBook', { id: state.view.id });
    }
  }

  function moveBook(book, target) {
    // "book" takes a book out of its category; the host then answers with the list of
    // the category it left. Any other target answers with category 0's list.
    state.expected = target === 'book' && state.view.kind === 'category' ? state.view.id : ALL;
    send('dragTo', { id: book.id, dragToid: target, path: book.path });
    if (target === 'book') {
      // The counts come only with category 0's list; keep them right meanwhile.
      var cat = state.cats.find(function (c) { return c.id === book.catid; });
      if (cat) cat.num = String(Math.max(0, lists.number(cat.num) - 1));
      renderCats();
    }
  }

  // --- Host answers. ---
  // Lists come as the call's text, still escaped (lists.* read it lazily); a list that
  // arrives decoded (a payload carried as XML) is read the same way.
  Lexora.onRaw.bookResult = function (text) { showBookResult(paged(lists.parseBookResult(text, true), text, true)); };
  Lexora.on.bookResult = function (payload) { showBookResult(paged(lists.parseBookResult(payload), payload)); };

  // A long list the host keeps comes with its count and first books only; the shelf asks
  // for the others as they come into sight (lists.PagedItems).
  function paged(list, text, escaped) {
    var p = list && lists.paging(text, 'bookResult', escaped);
    if (p) list.books = new lists.PagedItems(p.total, p.list, list.books, askRange);
    return list;
  }

  function pagedBooks(books, text, escaped) {
    var p = books && lists.paging(text, 'localsearch', escaped);
    return p ? new lists.PagedItems(p.total, p.list, books, askRange) : books;
  }

  function askRange(list, from, count) {
    send('getBookRange', { list: list, from: String(from), count: String(count) });
  }

  Lexora.on.bookRange = function (payload) {
    var range = lists.parseBookRange(payload);
    if (!range || !state.books.paged || state.books.list !== range.list) return;
    state.books.put(range.from, range.books);
    if (range.books.length) renderWindow(true);
  };

  // The first screenful of a long list, drawn from the first part of its call while the
  // rest is still arriving, when the list is for the view shown and opens at its top (a
  // refresh that keeps a place further down waits for the whole list). The whole list
  // replaces it; null means it never came, and the list shown before is back.
  var preview = null;
  Lexora.onPreview.bookResult = function (head) {
    if (head === null) {
      if (preview) renderBooks();
      return;
    }
    var list = lists.parseBookResult(head, true);
    if (!list || !list.books.length) return;
    var first = list.books.get(0);
    var category = list.cats.length || !first ? ALL : first.catid;
    var box = $('book-list');
    if (state.view.kind !== 'category' || state.view.id !== category) return;
    if (JSON.stringify(state.view) === shownView && box.scrollTop > 0) return;
    preview = list.books;
    $('shelf-empty').hidden = true;
    box.hidden = false;
    box.scrollTop = 0;
    // The count is not known yet.
    $('shelf-count').textContent = '';
    renderWindow(true);
  };

  function showBookResult(list) {
    if (!list) {
      if (preview) renderBooks();
      return;
    }
    var first = list.books.length ? list.books.get(0) : null;
    var category = list.cats.length ? ALL : first ? first.catid : state.expected;
    if (category === ALL) state.cats = list.cats;
    var view = state.view;
    if (view.kind === 'category' && view.id === category) {
      state.books = list.books;
      renderBooks();
    } else if (view.kind === 'category' && category === ALL && !state.cats.some(function (c) { return c.id === view.id; })) {
      // The category shown is gone.
      state.view = { kind: 'category', id: ALL };
      state.books = list.books;
      renderShelfHead();
      renderBooks();
    } else {
      if (preview) renderBooks();
      reloadView();
    }
    state.expected = state.view.kind === 'category' ? state.view.id : ALL;
    renderCats();
    if (Main.page === 'recycle') send('toRecycle');
  }

  Lexora.on.catResult = function (payload) {
    var cats = lists.parseCategories(payload);
    if (!cats) return;
    state.cats = cats.map(function (c) {
      var old = state.cats.find(function (o) { return o.id === c.id; });
      return { id: c.id, name: c.name, num: old ? old.num : '' };
    });
    renderCats();
    renderShelfHead();
  };

  Lexora.onRaw.searchResult = function (text) {
    showSearchResult(pagedBooks(lists.parseBookList(text, 'localsearch', true), text, true));
  };
  Lexora.on.searchResult = function (payload) {
    showSearchResult(pagedBooks(lists.parseBookList(payload, 'localsearch'), payload));
  };

  function showSearchResult(books) {
    if (!books || state.view.kind !== 'search') return;
    state.books = books;
    renderBooks();
  }

  Lexora.on.recycleResult = function (payload) {
    var books = lists.parseBooks(payload, 'recycle');
    if (!books) return;
    state.recycle = books;
    renderRecycle();
  };

  Lexora.on.verifyComplete = function (result) {
    var p = state.pending;
    if (!p || p.kind !== 'verify' || !p.dialog.isOpen()) return;
    if (result === '0') {
      p.dialog.close();
      state.pending = null;
      send('toRead', { id: p.book.id, path: p.book.path });
    } else {
      p.dialog.error('密码错误，请重新输入');
    }
  };

  Lexora.on.unlockComplete = function (result) {
    var p = state.pending;
    if (!p || p.kind !== 'unlock' || !p.dialog.isOpen()) return;
    if (result === '0') {
      p.dialog.close();
      state.pending = null;
      Main.toast('《' + title(p.book) + '》已解锁');
      reloadView();
    } else {
      p.dialog.error('密码错误，无法解锁');
    }
  };

  // --- Import and export progress: <import|export state count total title/>. While one
  // runs, the buttons that would start another are off; the strip offers to cancel. ---
  var transfer = null; // 'import' or 'export' while one runs

  function showTransfer(kind, payload) {
    var root = Lexora.parseXml(payload);
    if (!root) return;
    var state = root.getAttribute('state') || '';
    var count = parseInt(root.getAttribute('count'), 10) || 0;
    var total = parseInt(root.getAttribute('total'), 10) || 0;
    var bookTitle = root.getAttribute('title') || '';
    var verb = kind === 'import' ? '导入' : '导出';
    var running = state === 'find' || state === 'start' || state === 'book' || state === 'convert';
    // A long file's conversion: its place among the files and how far it has got.
    var percent = state === 'convert' ? Math.min(parseInt(root.getAttribute('percent'), 10) || 0, 100) : -1;
    transfer = running ? kind : null;
    $('transfer').hidden = !running;
    ['btn-import', 'btn-import-folder'].forEach(function (id) { $(id).disabled = running; });
    if (running) $('btn-export').disabled = true;
    else renderExport();
    if (state === 'find') $('transfer-text').textContent = '正在查找要' + verb + '的图书…';
    else if (percent >= 0) {
      $('transfer-text').textContent = '正在' + verb + ' ' + Math.min(count + 1, total) + '/' + total +
        (bookTitle ? ' · ' + bookTitle : '') + ' · 转换 ' + percent + '%';
    } else if (running) {
      $('transfer-text').textContent = '正在' + verb + ' ' + count + '/' + total + (bookTitle ? ' · ' + bookTitle : '');
    }
    var filled = count + (percent > 0 ? percent / 100 : 0);
    $('transfer-fill').style.width = (total ? Math.round(filled * 100 / total) : 0) + '%';
    // The end names the books that went in (not those declined or refused) and the files
    // passed over for their kind.
    var done = root.hasAttribute('imported') ? parseInt(root.getAttribute('imported'), 10) || 0 : count;
    var skipped = parseInt(root.getAttribute('skipped'), 10) || 0;
    var skippedText = skipped ? '，已跳过 ' + skipped + ' 个文件' : '';
    if (state === 'done') Main.toast(verb + '完成，共 ' + done + ' 本' + skippedText);
    else if (state === 'cancelled') Main.toast('已取消' + verb + '，完成 ' + done + ' 本' + skippedText);
  }

  Lexora.on.importResult = function (payload) { showTransfer('import', payload); };
  Lexora.on.exportResult = function (payload) { showTransfer('export', payload); };

  Lexora.on.hasReader = function (flag) {
    $('btn-to-reader').hidden = flag !== 'true';
  };

  // --- User actions on a book. ---
  function read(book) {
    if (book.islocked !== '1') {
      send('toRead', { id: book.id, path: book.path });
      return;
    }
    var d = Main.dialog({
      title: '打开加锁图书',
      text: '《' + title(book) + '》已加锁，请输入密码。',
      fields: [{ name: 'password', label: '密码', type: 'password' }],
      okText: '打开',
      onOk: function (v, dialog) {
        if (!v.password) return dialog.error('请输入密码');
        send('verify', { id: book.id, password: v.password });
        return false;  // verifyComplete closes it
      },
    });
    state.pending = { kind: 'verify', book: book, dialog: d };
  }

  function lock(book) {
    Main.dialog({
      title: '为图书加锁',
      text: '加锁后，打开《' + title(book) + '》需要输入密码。',
      fields: [{ name: 'password', label: '密码', type: 'password' }, { name: 'again', label: '再次输入密码', type: 'password' }],
      okText: '加锁',
      onOk: function (v, dialog) {
        if (!v.password) return dialog.error('请输入密码');
        if (v.password !== v.again) return dialog.error('两次输入的密码不一致');
        send('setlockOn', { id: book.id, password: v.password });
        Main.toast('《' + title(book) + '》已加锁');
        reloadView();
        return true;
      },
    });
  }

  function unlock(book) {
    var d = Main.dialog({
      title: '解除图书锁定',
      text: '输入《' + title(book) + '》的密码以解除锁定。',
      fields: [{ name: 'password', label: '密码', type: 'password' }],
      okText: '解锁',
      onOk: function (v, dialog) {
        if (!v.password) return dialog.error('请输入密码');
        send('unlock', { id: book.id, password: v.password });
        return false;  // unlockComplete closes it
      },
    });
    state.pending = { kind: 'unlock', book: book, dialog: d };
  }

  function moveMenu(book, anchor) {
    var items = [];
    if (book.catid !== ALL) items.push({ label: '未分类', action: function () { moveBook(book, 'book'); } });
    state.cats.forEach(function (c) {
      if (c.id !== book.catid) items.push({ label: c.name || '（无名分类）', action: function () { moveBook(book, c.id); } });
    });
    Main.menu(items, anchor);
  }

  // Hands the book to an IM client's companion; the host builds the share text.
  var IM_CLIENTS = [['QQ', 'QQ'], ['SKYPE', 'Skype'], ['MSN', 'MSN'], ['YAHOO', 'Yahoo']];
  function shareMenu(book, anchor) {
    Main.menu(IM_CLIENTS.map(function (c) {
      return { label: '分享到 ' + c[1], action: function () {
        var cmd = Lexora.pxp({ type: c[0], title: title(book), id: book.id, borrowid: '' }).replace(/^<pxp/, '<cmd');
        Lexora.request('paste', '<pxp>' + cmd + '</pxp>');
      } };
    }), anchor);
  }

  function discard(book) {
    moveBook(book, 'recycle');
    Main.toast('《' + title(book) + '》已移到回收站');
  }

  function restore(book) {
    send('dragTo', { id: book.id, dragToid: 'book', path: book.path });
  }

  function destroy(book) {
    // A PDF is the reader's own file where it lies: only its place in the library goes.
    var ownFile = String(book.type).toLowerCase() === 'pdf';
    Main.dialog({
      title: '彻底删除',
      text: ownFile ? '《' + title(book) + '》将从书库中移除，原文件保留在原处。确定移除吗？'
                    : '彻底删除《' + title(book) + '》后将无法恢复，确定删除吗？',
      okText: ownFile ? '移除' : '彻底删除',
      danger: true,
      onOk: function () { send('deleteBook', { id: book.id, path: book.path }); },
    });
  }

  // --- Categories. ---
  function addCategory() {
    Main.dialog({
      title: '新建分类',
      fields: [{ name: 'name', label: '分类名称' }],
      onOk: function (v, dialog) {
        var name = v.name.trim();
        if (!name) return dialog.error('请输入分类名称');
        state.expected = ALL;
        send('SetCat', { type: '0', name: name });
      },
    });
  }

  function renameCategory(cat) {
    Main.dialog({
      title: '重命名分类',
      fields: [{ name: 'name', label: '分类名称', value: cat.name }],
      onOk: function (v, dialog) {
        var name = v.name.trim();
        if (!name) return dialog.error('请输入分类名称');
        state.expected = ALL;
        send('SetCat', { type: '2', id: cat.id, name: name });
      },
    });
  }

  function deleteCategory(cat) {
    Main.dialog({
      title: '删除分类',
      text: '确定删除分类“' + cat.name + '”吗？其中的图书将移到“未分类”。',
      okText: '删除',
      danger: true,
      onOk: function () {
        state.expected = ALL;
        send('SetCat', { type: '1', id: cat.id });
      },
    });
  }

  // --- Drag and drop: a book onto a category or onto the recycle bin. ---
  function dropTarget(node, target) {
    node.addEventListener('dragover', function (e) {
      if (!state.dragged || state.dragged.catid === target) return;
      e.preventDefault();
      node.classList.add('drop-over');
    });
    node.addEventListener('dragleave', function () { node.classList.remove('drop-over'); });
    node.addEventListener('drop', function (e) {
      e.preventDefault();
      node.classList.remove('drop-over');
      var book = state.dragged;
      state.dragged = null;
      if (!book) return;
      if (target === 'recycle') discard(book);
      else moveBook(book, target === ALL ? 'book' : target);
    });
  }

  // --- Rendering. ---
  function renderCats() {
    var list = $('cat-list');
    list.textContent = '';
    var entries = [{ id: ALL, name: '未分类', num: '' }].concat(state.cats);
    entries.forEach(function (cat) {
      var item = el('li', 'cat');
      item.dataset.cat = cat.id;
      if (state.view.kind === 'category' && state.view.id === cat.id) item.classList.add('active');
      item.appendChild(el('span', 'cat-name', cat.name || '（无名分类）'));
      if (cat.num !== '') item.appendChild(el('span', 'cat-num', String(lists.number(cat.num))));
      if (cat.id !== ALL) {
        var more = el('button', 'cat-more', '…');
        more.title = '管理分类';
        more.addEventListener('click', function (e) {
          e.stopPropagation();
          Main.menu([
            { label: '重命名', action: function () { renameCategory(cat); } },
            { label: '删除分类', action: function () { deleteCategory(cat); } },
          ], more);
        });
        item.appendChild(more);
      }
      item.addEventListener('click', function () { showCategory(cat.id); });
      dropTarget(item, cat.id);
      list.appendChild(item);
    });
  }

  function renderShelfHead() {
    var searching = state.view.kind === 'search';
    $('shelf-title').textContent = searching ? '搜索“' + state.view.key + '”' : catName(state.view.id) || '图书';
    $('btn-clear-search').hidden = !searching;
  }

  function cover(book) {
    var name = title(book);
    var hash = 0;
    for (var i = 0; i < name.length; i++) hash = (hash * 31 + name.charCodeAt(i)) >>> 0;
    var colours = COVERS[hash % COVERS.length];
    var box = el('div', 'cover');
    box.style.backgroundColor = colours[0];
    box.style.backgroundImage = 'linear-gradient(160deg, ' + colours[0] + ', ' + colours[1] + ')';
    box.appendChild(el('span', 'cover-initial', Array.from(name)[0] || '书'));
    if (book.type) box.appendChild(el('span', 'cover-type', book.type.toUpperCase()));
    var picture = coverAddress(book);
    if (picture) {
      // The picture beside the book, when there is one, over the drawn cover; until it
      // has loaded (and when it is missing) the drawn cover shows.
      var img = document.createElement('img');
      img.className = 'cover-picture';
      img.alt = '';
      img.loading = 'lazy';
      img.addEventListener('load', function () { box.classList.add('pictured'); });
      img.addEventListener('error', function () { img.remove(); });
      img.src = picture;
      box.appendChild(img);
    }
    return box;
  }

  // An LXB book's folder may hold its cover picture (store books bring one; a
  // converted EPUB's or a catalog's is written there): file:///<folder>/cover.jpg. A PDF
  // is read where it lies, so the program writes no picture beside a user's own: only the
  // catalog download folder (<book folder>/catalog/, ours) holds a PDF's catalog cover,
  // as <file>.cover.jpg, and only PDFs in a folder of that name look for one. The folder
  // is told by its name, so books fetched before the book folder moved keep theirs.
  function coverAddress(book) {
    var path = String(book.path || '');
    var type = String(book.type || '').toLowerCase();
    if (path.charAt(0) !== '/') return '';
    var folder = path.slice(0, path.lastIndexOf('/'));
    if (!folder) return '';
    var picture;
    if (type === 'lxb') {
      picture = folder + '/cover.jpg';
    } else if (type === 'pdf' && folder.slice(folder.lastIndexOf('/') + 1) === 'catalog') {
      picture = path + '.cover.jpg';
    } else {
      return '';
    }
    return 'file://' + picture.split('/').map(encodeURIComponent).join('/');
  }

  var OWN_FILE_IDS = 2000000000;

  function button(label, className, action) {
    var b = el('button', 'button small ' + (className || ''), label);
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      action(b);
    });
    return b;
  }

  function bookInfo(book, recycled) {
    var info = el('div', 'info');
    var head = el('div', 'book-title');
    var name = el('span', 'book-name', title(book));
    name.title = title(book);  // a long one is cut off
    head.appendChild(name);
    if (book.islocked === '1') {
      var badge = el('span', 'badge lock');
      badge.innerHTML = LOCK_ICON;
      badge.appendChild(document.createTextNode('已加锁'));
      head.appendChild(badge);
    }
    if (book.isborrow === '1') head.appendChild(el('span', 'badge borrow', '借阅'));
    info.appendChild(head);
    var meta = lists.authorLine(book.auth, book.pub);
    if (recycled) {
      var from = catName(book.catid);
      info.appendChild(el('div', 'book-meta', meta + (from ? ' · 原分类：' + from : '')));
      return info;
    }
    var last = lists.day(book.time);
    var metaLine = el('div', 'book-meta', meta + (last ? ' · 最近阅读 ' + last : ''));
    metaLine.title = metaLine.textContent;
    info.appendChild(metaLine);
    var p = lists.progressText(book);
    var line = el('div', 'book-progress');
    var bar = el('div', 'bar');
    var fill = el('i');
    fill.style.width = p.percent + '%';
    bar.appendChild(fill);
    line.appendChild(bar);
    line.appendChild(el('span', 'muted', p.text));
    info.appendChild(line);
    return info;
  }

  function bookRow(book) {
    var row = el('li', 'book');
    row.dataset.id = book.id;
    row.draggable = true;
    row.addEventListener('dragstart', function (e) {
      state.dragged = book;
      row.classList.add('dragging');
      if (e.dataTransfer) {
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', book.id);
      }
    });
    row.addEventListener('dragend', function () {
      row.classList.remove('dragging');
      state.dragged = null;
    });
    row.addEventListener('dblclick', function () { read(book); });

    var check = el('input', 'pick');
    check.type = 'checkbox';
    check.title = '选择以导出';
    check.checked = !!state.selected[book.id];
    check.addEventListener('change', function () {
      if (check.checked) state.selected[book.id] = book;
      else delete state.selected[book.id];
      renderExport();
    });
    row.appendChild(check);
    row.appendChild(cover(book));
    row.appendChild(bookInfo(book, false));
    var actions = el('div', 'actions');
    actions.appendChild(button('阅读', 'primary', function () { read(book); }));
    var move = button('移动', '', function (b) { moveMenu(book, b); });
    move.title = '移动到分类';
    actions.appendChild(move);
    actions.appendChild(book.islocked === '1' ? button('解锁', '', function () { unlock(book); })
      : button('加锁', '', function () { lock(book); }));
    actions.appendChild(button('分享', '', function (b) { shareMenu(book, b); }));
    actions.appendChild(button('删除', 'quiet', function () { discard(book); }));
    // A reader's own files get ids from their fingerprints, above every store id; a text
    // among them can be read again in another character set (the host says when the
    // book was made from no text).
    if (Number(book.resid) >= OWN_FILE_IDS) {
      var more = button('…', 'quiet', function (b) {
        Main.menu([{ label: '重新选择编码…', action: function () { send('chooseEncoding', { id: book.id }); } }], b);
      });
      more.title = '更多';
      more.classList.add('book-more');
      actions.appendChild(more);
    }
    row.appendChild(actions);
    return row;
  }

  // The book list is virtual: only the rows in sight (and a few on either side) exist,
  // two spacers stand in for the rest, so a list of 100,000 books is on screen
  // at once and scrolls like one of ten. Every card has the same height.
  var OVERSCAN = 6;
  var pitch = 0;                       // one card and its gap, measured on the first card
  var shown = { first: 0, last: 0, list: null };

  function measurePitch(list) {
    var row = list.querySelector('.book');
    if (!row) return;
    var style = getComputedStyle(row);
    var height = row.getBoundingClientRect().height + (parseFloat(style.marginTop) || 0) +
      (parseFloat(style.marginBottom) || 0);
    if (height > 0) pitch = height;
  }

  function renderWindow(force) {
    var list = $('book-list');
    var books = preview || state.books;
    var n = books.length;
    // Never more than the window shows, whatever the layout says in passing.
    var seen = Math.min(list.clientHeight || window.innerHeight, window.innerHeight) || 600;
    var step = pitch || 92;
    var first = Math.max(0, Math.min(n, Math.floor(list.scrollTop / step) - OVERSCAN));
    var last = Math.min(n, Math.ceil((list.scrollTop + seen) / step) + OVERSCAN);
    if (!force && shown.list === books && first === shown.first && last === shown.last) return;
    shown = { first: first, last: last, list: books };
    var part = document.createDocumentFragment();
    if (first > 0) part.appendChild(spacer(first * step));
    for (var i = first; i < last; i++) {
      var book = books.get(i);
      part.appendChild(book ? bookRow(book) : placeholderRow());
    }
    if (last < n) part.appendChild(spacer((n - last) * step));
    if (books.need) books.need(first, last);
    list.textContent = '';
    list.appendChild(part);
    if (!pitch && last > first) {
      measurePitch(list);
      if (pitch && pitch !== step) renderWindow(true);
    }
  }

  // A card of a long list not here yet: the shape of a card, nothing to click.
  function placeholderRow() {
    var row = bookRow({ id: '', name: ' ', auth: '', pub: '', time: '', totalpages: '', islocked: '0', catid: '',
      isborrow: '0', type: '' });
    row.classList.add('loading');
    row.draggable = false;
    row.style.visibility = 'hidden';
    row.setAttribute('aria-hidden', 'true');
    return row;
  }

  // Stands in for the cards outside the window (padding would not shrink with the list).
  function spacer(height) {
    var item = el('li', 'spacer');
    item.setAttribute('aria-hidden', 'true');
    item.style.height = height + 'px';
    return item;
  }

  // A new list of the view already shown (after a lock, a move) keeps the place.
  var shownView = '';

  function renderBooks() {
    preview = null;
    var list = $('book-list');
    var view = JSON.stringify(state.view);
    var top = view === shownView ? list.scrollTop : 0;
    shownView = view;
    var empty = $('shelf-empty');
    empty.hidden = state.books.length > 0;
    list.hidden = !empty.hidden;
    list.scrollTop = top;
    renderWindow(true);
    list.scrollTop = top;
    var picked = Object.keys(state.selected);
    // A list the host keeps is not all here: its selection stays (the export passes
    // over books no longer in the library).
    if (picked.length && !state.books.paged) {
      var present = {};
      for (var i = 0; i < state.books.length; i++) present[state.books.id(i)] = true;
      picked.forEach(function (id) { if (!present[id]) delete state.selected[id]; });
    }
    renderExport();
    $('shelf-count').textContent = '共 ' + state.books.length + ' 本';
    empty.textContent = state.view.kind === 'search' ? '没有找到相关图书' : '这里还没有图书，可以从书城下载或导入本地图书';
  }

  function renderExport() {
    var n = Object.keys(state.selected).length;
    $('btn-export').disabled = n === 0 || transfer !== null;
    $('btn-export').textContent = n ? '导出所选 (' + n + ')' : '导出所选';
  }

  function renderRecycle() {
    var list = $('recycle-list');
    list.textContent = '';
    state.recycle.forEach(function (book) {
      var row = el('li', 'book');
      row.dataset.id = book.id;
      row.appendChild(cover(book));
      row.appendChild(bookInfo(book, true));
      var actions = el('div', 'actions');
      actions.appendChild(button('还原', 'primary', function () { restore(book); }));
      actions.appendChild(button('彻底删除', 'danger', function () { destroy(book); }));
      row.appendChild(actions);
      list.appendChild(row);
    });
    $('recycle-count').textContent = '共 ' + state.recycle.length + ' 本';
    $('recycle-empty').hidden = state.recycle.length > 0;
  }

  // The export selection: <result><item id=".." name=".."/>…</result>.
  function exportSelection() {
    var text = '<result>';
    Object.keys(state.selected).forEach(function (id) {
      text += Lexora.pxp({ id: id, name: title(state.selected[id]) }).replace(/^<pxp/, '<item');
    });
    return text + '</result>';
  }

  function start() {
    $('btn-add-cat').addEventListener('click', addCategory);
    $('local-search').addEventListener('submit', function (e) {
      e.preventDefault();
      var key = $('local-key').value.trim();
      if (key) search(key);
      else showCategory(ALL);
    });
    $('btn-clear-search').addEventListener('click', function () { showCategory(ALL); });
    $('btn-import').addEventListener('click', function () {
      state.view = { kind: 'category', id: ALL };
      state.expected = ALL;
      renderShelfHead();
      send('toImport');
    });
    $('btn-import-folder').addEventListener('click', function () {
      state.view = { kind: 'category', id: ALL };
      state.expected = ALL;
      renderShelfHead();
      send('importfolder');
    });
    $('btn-export').addEventListener('click', function () {
      if (!Object.keys(state.selected).length) return;
      send('toExport', { xml: exportSelection() });
    });
    $('btn-transfer-cancel').addEventListener('click', function () {
      if (transfer) send(transfer === 'import' ? 'cancelImport' : 'cancelExport');
    });
    $('btn-to-reader').addEventListener('click', function () { send('toReader'); });
    $('book-list').addEventListener('scroll', function () { renderWindow(false); });
    window.addEventListener('resize', function () { renderWindow(false); });
    dropTarget(document.querySelector('[data-drop=recycle]'), 'recycle');

    Main.onPage(function (page, byUser, overStore) {
      if (!byUser) return;
      // A search answers without taking a store page away: back from the store, the
      // shelf shows its books again.
      if (page === 'library' && overStore && state.view.kind === 'search') showCategory(ALL);
      else if (page === 'library') reloadView();
      else if (page === 'recycle') send('toRecycle');
      else if (page === 'usb') send('tousb');
    });
    renderCats();
    renderShelfHead();
    renderBooks();
    renderRecycle();
  }

  Main.modules.push({ start: start });
  Main.library = { state: state };
})();
