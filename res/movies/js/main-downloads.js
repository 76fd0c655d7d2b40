// The downloads page and the download notices (tipResult).
//
// The host calls downloadResult only when asked, so while the page is shown and a
// task runs or waits the movie asks again every second. It asks with setDownLoad
// without id and status: that answers the list and, unlike toDownLoad, leaves the
// store windows where they are.
(function () {
  'use strict';

  var $ = Main.$, el = Main.el, lists = Main.lists;

  var STATUS = { '0': '等待中', '1': '下载中', '2': '已暂停', '4': '下载失败' };
  var POLL_MS = 1000;

  var tasks = [];
  var timer = 0;

  function control(id, status) {
    Lexora.request('setDownLoad', Lexora.pxp({ id: id, status: status }));
  }

  function busy() {
    return tasks.some(function (t) { return t.stats === '0' || t.stats === '1'; });
  }

  function schedule() {
    var want = Main.page === 'downloads' && busy() && !Main.quitting;
    if (want && !timer) {
      timer = setInterval(function () { control('', ''); }, POLL_MS);
    } else if (!want && timer) {
      clearInterval(timer);
      timer = 0;
    }
  }

  Lexora.on.downloadResult = function (payload) {
    var list = lists.parseDownloads(payload);
    if (!list) return;
    tasks = list;
    render();
    schedule();
  };

  // type 1 status 0: a download was added; type 0 status 0: a book has arrived in the
  // library; type 1 status 1: the list has become empty.
  Lexora.on.tipResult = function (payload) {
    var tip = Lexora.parseXml(payload);
    if (!tip || tip.nodeName !== 'tipResult') return;
    var key = tip.getAttribute('type') + '/' + tip.getAttribute('status');
    if (key === '1/0') Main.toast('已加入下载列表');
    else if (key === '0/0') Main.toast('图书下载完成，已放入书库', 'ok');
    else if (key === '1/1') Main.toast('全部下载任务已完成', 'ok');
    else return;
    if (Main.page === 'downloads') control('', '');
  };

  function remove(task) {
    Main.dialog({
      title: '删除下载任务',
      text: '确定删除《' + (task.name || task.id) + '》的下载任务吗？已下载的部分将被删除。',
      okText: '删除',
      danger: true,
      onOk: function () { control(task.id, '3'); },
    });
  }

  function row(task) {
    var item = el('li', 'download');
    item.dataset.id = task.id;
    var total = lists.number(task.totalBytes), done = lists.number(task.downbytes);
    var percent = total > 0 ? Math.min(100, Math.floor(done * 100 / total)) : 0;

    var info = el('div', 'info');
    info.appendChild(el('div', 'book-name', task.name || task.id));
    info.appendChild(el('div', 'book-meta', Main.lists.authorLine(task.auth, task.pub)));
    var bar = el('div', 'bar big status-' + task.stats);
    var fill = el('i');
    fill.style.width = percent + '%';
    bar.appendChild(fill);
    info.appendChild(bar);
    var figures = el('div', 'download-figures');
    // The host's note says what a running task is doing (connecting, waiting to retry)
    // in place of 下载中, and why a paused or failed one stopped.
    var word = STATUS[task.stats] || '未知状态';
    var state = !task.note ? word : task.stats === '1' ? task.note : word + '：' + task.note;
    figures.appendChild(el('span', 'status-text status-' + task.stats, state));
    figures.appendChild(el('span', 'muted', total > 0 ? lists.bytes(done) + ' / ' + lists.bytes(total) + ' (' + percent + '%)'
      : done > 0 ? lists.bytes(done) : ''));
    if (task.stats === '1' && !task.note) figures.appendChild(el('span', 'muted', lists.bytes(task.speed) + '/s'));
    info.appendChild(figures);
    item.appendChild(info);

    var actions = el('div', 'actions');
    function add(label, className, action) {
      var b = el('button', 'button small ' + className, label);
      b.addEventListener('click', action);
      actions.appendChild(b);
    }
    if (task.stats === '1') add('暂停', '', function () { control(task.id, '2'); });
    else if (task.stats === '2') add('开始', 'primary', function () { control(task.id, '1'); });
    add('删除', 'quiet', function () { remove(task); });
    item.appendChild(actions);
    return item;
  }

  function render() {
    var list = $('download-list');
    list.textContent = '';
    tasks.forEach(function (t) { list.appendChild(row(t)); });
    $('download-empty').hidden = tasks.length > 0;
    $('download-count').textContent = tasks.length ? '共 ' + tasks.length + ' 项' : '';
    var running = tasks.filter(function (t) { return t.stats === '1'; }).length;
    $('download-badge').hidden = running === 0;
    $('download-badge').textContent = String(running);
  }

  function start() {
    Main.onPage(function (page, byUser) {
      if (page === 'downloads' && byUser) Lexora.request('toDownLoad');
      schedule();
    });
    Main.quitListeners.push(schedule);
    render();
  }

  Main.modules.push({ start: start });
})();
