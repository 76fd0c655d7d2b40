// The 公共书库 page: the user's open catalogs and the feeds they publish, drawn in the
// movie's own look. Everything comes from the host: catalogList answers
// catalogListResult, catalogOpen answers catalogResult (a long feed in several parts,
// all with the same request number), catalogGet answers catalogGetResult, and a
// finished download's import ends with catalogImported.
//
// A feed of thousands of books is kept as data and drawn a screenful at a time as the
// page scrolls, so neither its parts nor the scrolling hold the window up.
(function () {
  'use strict';

  var $ = Main.$, el = Main.el;
  var BATCH = 48;           // cards drawn at a time
  var FORMAT_ORDER = { epub: 0, pdf: 1, txt: 2 };

  var catalogs = [];
  // What the page shows: {home: true} or {url, search}; back and forward are stacks of them.
  var view = { home: true };
  var back = [], forward = [];
  var request = 0;          // the newest catalogResult's number this page waits for
  var feed = null;          // {title, url, next, previous, start, search, count, facets, entries, parts, got}
  var shown = 0;

  function node() { return $('page-catalog'); }

  function attrs(element, names) {
    var out = {};
    names.forEach(function (n) { out[n] = element.getAttribute(n) || ''; });
    return out;
  }

  // --- The frame of the page, made once. ---
  function build() {
    var page = node();
    var head = el('div', 'page-head catalog-head');
    var backButton = el('button', 'icon-button catalog-nav', '\u2039');
    backButton.id = 'catalog-back';
    backButton.title = '后退';
    var forwardButton = el('button', 'icon-button catalog-nav', '\u203a');
    forwardButton.id = 'catalog-forward';
    forwardButton.title = '前进';
    var title = el('h1', '', '公共书库');
    title.id = 'catalog-title';
    var count = el('span', 'shelf-count');
    count.id = 'catalog-count';
    var form = el('form', 'local-search catalog-search');
    form.id = 'catalog-search';
    var key = el('input');
    key.type = 'search';
    key.id = 'catalog-key';
    key.placeholder = '搜索此书库';
    key.autocomplete = 'off';
    form.appendChild(key);
    var add = el('button', 'button small', '添加书库');
    add.id = 'btn-catalog-add';
    [backButton, forwardButton, title, count, form, add].forEach(function (n) { head.appendChild(n); });
    page.appendChild(head);
    var facets = el('div', 'catalog-facets');
    facets.id = 'catalog-facets';
    page.appendChild(facets);
    var status = el('div', 'catalog-status');
    status.id = 'catalog-status';
    page.appendChild(status);
    var rows = el('ul', 'catalog-rows');
    rows.id = 'catalog-rows';
    page.appendChild(rows);
    var cards = el('div', 'catalog-cards');
    cards.id = 'catalog-cards';
    page.appendChild(cards);
    var pager = el('div', 'catalog-pager');
    pager.id = 'catalog-pager';
    var prev = el('button', 'button small', '上一页');
    prev.id = 'catalog-prev';
    var next = el('button', 'button small', '下一页');
    next.id = 'catalog-next';
    pager.appendChild(prev);
    pager.appendChild(next);
    page.appendChild(pager);

    backButton.addEventListener('click', goBack);
    forwardButton.addEventListener('click', goForward);
    add.addEventListener('click', addDialog);
    prev.addEventListener('click', function () { if (feed && feed.previous) go({ url: feed.previous }); });
    next.addEventListener('click', function () { if (feed && feed.next) go({ url: feed.next }); });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      var words = key.value.trim();
      if (words && feed && feed.search) go({ url: feed.search, search: words });
    });
    document.querySelector('.content').addEventListener('scroll', function () {
      if (Main.page === 'catalog' && nearBottom()) drawMore();
    });
  }

  function nearBottom() {
    var box = document.querySelector('.content');
    return box.scrollTop + box.clientHeight >= box.scrollHeight - 600;
  }

  // --- History. ---
  function go(next) {
    back.push(view);
    forward = [];
    show(next);
  }
  function goBack() {
    if (!back.length) return;
    forward.push(view);
    show(back.pop());
  }
  function goForward() {
    if (!forward.length) return;
    back.push(view);
    show(forward.pop());
  }

  function show(next) {
    view = next;
    $('catalog-back').disabled = !back.length;
    $('catalog-forward').disabled = !forward.length;
    document.querySelector('.content').scrollTop = 0;
    if (view.home) {
      feed = null;
      request = 0;
      drawHome();
      return;
    }
    status('正在打开…');
    $('catalog-rows').textContent = '';
    $('catalog-cards').textContent = '';
    $('catalog-facets').textContent = '';
    $('catalog-pager').hidden = true;
    var args = { url: view.url };
    if (view.search !== undefined) args.search = view.search;
    Lexora.request('catalogOpen', Lexora.pxp(args));
  }

  function status(text, error) {
    var box = $('catalog-status');
    box.textContent = text || '';
    box.hidden = !text;
    box.classList.toggle('error', !!error);
  }

  // --- The catalog list. ---
  function drawHome() {
    $('catalog-title').textContent = '公共书库';
    $('catalog-count').textContent = catalogs.length ? '共 ' + catalogs.length + ' 个书库' : '';
    $('catalog-search').hidden = true;
    $('btn-catalog-add').hidden = false;
    $('catalog-facets').textContent = '';
    $('catalog-cards').textContent = '';
    $('catalog-pager').hidden = true;
    status(catalogs.length ? '' : '还没有书库，点“添加书库”输入书库的地址');
    var rows = $('catalog-rows');
    rows.textContent = '';
    catalogs.forEach(function (c) {
      var row = el('li', 'catalog-row');
      var info = el('div', 'info');
      info.appendChild(el('div', 'book-name', c.name));
      info.appendChild(el('div', 'book-meta', c.url + (c.auth === '1' ? ' · 用户 ' + c.user : '')));
      row.appendChild(info);
      var remove = el('button', 'button small quiet', '删除');
      remove.addEventListener('click', function (e) {
        e.stopPropagation();
        Main.dialog({
          title: '删除书库',
          text: '确定从列表中删除“' + c.name + '”吗？已下载的图书不受影响。',
          okText: '删除',
          danger: true,
          onOk: function () { Lexora.request('catalogRemove', Lexora.pxp({ url: c.url })); },
        });
      });
      row.appendChild(remove);
      row.addEventListener('click', function () { go({ url: c.url }); });
      rows.appendChild(row);
    });
  }

  function addDialog() {
    Main.dialog({
      title: '添加书库',
      text: '输入书库目录的地址（http 或 https）。私人书库可填写用户名和密码，密码加密保存。',
      fields: [
        { name: 'name', label: '名称' },
        { name: 'url', label: '地址，例如 https://example.org/opds' },
        { name: 'user', label: '用户名（可选）' },
        { name: 'password', label: '密码（可选）', type: 'password' },
      ],
      okText: '添加',
      onOk: function (values, dialog) {
        if (!/^https?:\/\/\S+$/i.test(values.url.trim())) return dialog.error('请输入以 http:// 或 https:// 开头的地址');
        Lexora.request('catalogAdd', Lexora.pxp({
          name: values.name.trim(), url: values.url.trim(), user: values.user.trim(), password: values.password,
        }));
      },
    });
  }

  Lexora.on.catalogListResult = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root || root.nodeName !== 'catalogs') return;
    var code = root.getAttribute('status');
    if (code === '-1') Main.toast('地址或名称无效，未能添加', 'error');
    else if (code === '-2') Main.toast('书库列表无法保存', 'error');
    catalogs = Array.prototype.map.call(root.getElementsByTagName('catalog'), function (c) {
      return attrs(c, ['name', 'url', 'user', 'auth']);
    });
    if (view.home && Main.page === 'catalog') drawHome();
  };

  // --- Feeds. ---
  Lexora.on.catalogResult = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root || root.nodeName !== 'catalog' || view.home) return;
    var number = Main.toInt(root.getAttribute('request'));
    var part = Main.toInt(root.getAttribute('part'));
    if (part <= 1) {
      // A new answer: the newest request's (a part 1 after ours is a later request of this page).
      if (number < request) return;
      request = number;
      if (root.getAttribute('status') !== '0') {
        feed = null;
        $('catalog-title').textContent = '公共书库';
        status('无法打开此书目：' + (root.getAttribute('error') || '未知错误'), true);
        return;
      }
      feed = attrs(root, ['title', 'url', 'next', 'previous', 'start', 'search']);
      feed.count = Main.toInt(root.getAttribute('count'));
      feed.facets = Array.prototype.map.call(root.getElementsByTagName('facet'), function (f) {
        return attrs(f, ['group', 'title', 'url', 'active']);
      });
      feed.entries = [];
      shown = 0;
      drawHead();
    } else if (number !== request || !feed) {
      return;
    }
    Array.prototype.forEach.call(root.getElementsByTagName('entry'), function (e) {
      var entry = attrs(e, ['title', 'author', 'summary', 'cover', 'thumb', 'nav']);
      entry.links = Array.prototype.map.call(e.getElementsByTagName('link'), function (l) {
        return attrs(l, ['url', 'type', 'format', 'kind', 'title']);
      });
      feed.entries.push(entry);
    });
    if (shown < BATCH || nearBottom()) drawMore();
  };

  function drawHead() {
    $('catalog-title').textContent = feed.title || (view.search ? '搜索结果' : '书目');
    $('catalog-count').textContent = view.search !== undefined ? '“' + view.search + '” 共 ' + feed.count + ' 条'
      : feed.count ? '共 ' + feed.count + ' 条' : '';
    $('catalog-search').hidden = !feed.search;
    $('btn-catalog-add').hidden = true;
    status(feed.count ? '' : '此书目是空的');
    var facets = $('catalog-facets');
    facets.textContent = '';
    var groups = {};
    feed.facets.forEach(function (f) {
      var key = f.group || '筛选';
      if (!groups[key]) {
        groups[key] = el('div', 'facet-group');
        groups[key].appendChild(el('span', 'muted', key + '：'));
        facets.appendChild(groups[key]);
      }
      var chip = el('button', 'facet' + (f.active === '1' ? ' active' : ''), f.title);
      chip.addEventListener('click', function () { if (f.active !== '1') go({ url: f.url }); });
      groups[key].appendChild(chip);
    });
    $('catalog-pager').hidden = !feed.next && !feed.previous;
    $('catalog-prev').disabled = !feed.previous;
    $('catalog-next').disabled = !feed.next;
    $('catalog-rows').textContent = '';
    $('catalog-cards').textContent = '';
  }

  function drawMore() {
    if (!feed || shown >= feed.entries.length) return;
    var rows = document.createDocumentFragment(), cards = document.createDocumentFragment();
    var end = Math.min(feed.entries.length, shown + BATCH);
    for (; shown < end; shown++) {
      var entry = feed.entries[shown];
      if (entry.links.length) cards.appendChild(card(entry));
      else if (entry.nav) rows.appendChild(navRow(entry));
    }
    $('catalog-rows').appendChild(rows);
    $('catalog-cards').appendChild(cards);
  }

  function navRow(entry) {
    var row = el('li', 'catalog-row');
    var info = el('div', 'info');
    info.appendChild(el('div', 'book-name', entry.title));
    if (entry.summary) info.appendChild(el('div', 'book-meta', entry.summary));
    row.appendChild(info);
    row.appendChild(el('span', 'muted', '\u203a'));
    row.addEventListener('click', function () { go({ url: entry.nav }); });
    return row;
  }

  function card(entry) {
    var box = el('div', 'catalog-card');
    var picture = el('div', 'catalog-cover');
    picture.appendChild(el('span', 'cover-initial', Array.from(entry.title)[0] || '书'));
    var src = entry.thumb || entry.cover;
    if (src) {
      var img = el('img');
      img.loading = 'lazy';
      img.alt = '';
      img.src = src;
      img.addEventListener('error', function () { img.remove(); });
      picture.appendChild(img);
    }
    box.appendChild(picture);
    var info = el('div', 'catalog-info');
    info.appendChild(el('div', 'book-name', entry.title));
    if (entry.author) info.appendChild(el('div', 'book-meta', entry.author));
    if (entry.summary) info.appendChild(el('div', 'catalog-summary', entry.summary));
    var formats = el('div', 'catalog-formats');
    var links = entry.links.slice().sort(function (a, b) {
      var ra = a.kind in FORMAT_ORDER ? FORMAT_ORDER[a.kind] : 9, rb = b.kind in FORMAT_ORDER ? FORMAT_ORDER[b.kind] : 9;
      return ra - rb;
    });
    var first = true;
    links.forEach(function (link) {
      if (!link.kind) {
        formats.appendChild(el('span', 'format-tag', link.title || link.format || link.type || '其他格式'));
        return;
      }
      var b = el('button', 'button small' + (first ? ' primary' : ''), '下载 ' + link.kind.toUpperCase());
      first = false;
      b.addEventListener('click', function () {
        Lexora.request('catalogGet', Lexora.pxp({
          url: link.url, type: link.format, title: entry.title, author: entry.author, cover: entry.cover, thumb: entry.thumb,
        }));
      });
      formats.appendChild(b);
    });
    info.appendChild(formats);
    box.appendChild(info);
    return box;
  }

  Lexora.on.catalogGetResult = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root || root.nodeName !== 'catalogGet') return;
    if (root.getAttribute('status') === '0') Main.toast('已加入下载列表：《' + root.getAttribute('title') + '》');
    else Main.toast(root.getAttribute('error') || '无法下载', 'error');
  };

  Lexora.on.catalogImported = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root || root.nodeName !== 'catalogImport') return;
    if (root.getAttribute('status') === '0') Main.toast('《' + root.getAttribute('title') + '》已放入书库', 'ok');
  };

  function start() {
    build();
    show({ home: true });
    Main.onPage(function (page, byUser) {
      if (page !== 'catalog') return;
      if (byUser) Lexora.request('catalogList');
      // The side bar's entry leads to the catalog list, as a step back can undo.
      if (byUser && !view.home) go({ home: true });
      else if (view.home) drawHome();
    });
  }

  Main.modules.push({ start: start });
})();
