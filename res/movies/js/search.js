// The store's full-text search window: the host gives the search's texts (getinfo)
// and carries the feedback about the book to the store.
(function () {
  'use strict';
  var info = { k: '', v: '', key: '', bid: '', host: '' };

  function setStatus(id, ok, good, bad) {
    var el = document.getElementById(id);
    el.textContent = ok ? good : bad;
    el.className = 'status ' + (ok ? 'ok' : 'bad');
  }

  function search(key) {
    if (!info.host) return;
    var url = info.host + (info.host.indexOf('?') < 0 ? '?' : '&') + 'key=' + encodeURIComponent(key);
    if (info.k) url += '&' + encodeURIComponent(info.k) + '=' + encodeURIComponent(info.v);
    if (info.bid) url += '&bid=' + encodeURIComponent(info.bid);
    if (AuxWindow.showPage(document.getElementById('page'), url)) document.getElementById('placeholder').hidden = true;
  }

  Lexora.on.getinfo = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root) return;
    Object.keys(info).forEach(function (name) {
      info[name] = root.getAttribute(name) || '';
    });
    document.getElementById('book-id').textContent = info.bid || '—';
    document.getElementById('key').value = info.key;
    if (info.key) search(info.key);
    Lexora.request('scoreRequest', Lexora.pxp({}));
  };

  Lexora.on.scoreResult = function (payload) {
    var score = AuxWindow.attr(payload, 'score');
    var n = parseFloat(score);
    document.getElementById('score').textContent = n >= 0 ? score : '暂无';
  };

  // type 0 a title wanted, 1 a score, 2 a comment; ret 1 the store took it.
  Lexora.on.returnResult = function (payload) {
    var type = AuxWindow.attr(payload, 'type');
    var ok = AuxWindow.attr(payload, 'ret') === '1';
    if (type === '0') setStatus('request-status', ok, '已提交，谢谢！', '提交失败，请稍后再试');
    if (type === '1') {
      setStatus('score-status', ok, '评分成功', '评分失败，请稍后再试');
      if (ok) Lexora.request('scoreRequest', Lexora.pxp({}));
    }
    if (type === '2') setStatus('comment-status', ok, '评论已发表', '发表失败，请稍后再试');
  };

  document.addEventListener('DOMContentLoaded', function () {
    AuxWindow.wire();
    var stars = document.getElementById('stars');
    for (var i = 1; i <= 10; i++) {
      var star = document.createElement('button');
      star.className = 'star';
      star.textContent = '\u2605';
      star.title = i + ' 分';
      star.dataset.score = String(i);
      star.addEventListener('click', function (event) {
        var score = event.currentTarget.dataset.score;
        Array.prototype.forEach.call(stars.children, function (s) {
          s.classList.toggle('on', Number(s.dataset.score) <= Number(score));
        });
        Lexora.request('addScore', Lexora.pxp({ score: score }));
      });
      stars.appendChild(star);
    }
    document.getElementById('send-comment').addEventListener('click', function () {
      var text = document.getElementById('comment').value.trim();
      if (text) Lexora.request('addComment', Lexora.pxp({ comment: text }));
    });
    document.getElementById('send-request').addEventListener('click', function () {
      var name = document.getElementById('bookname').value.trim();
      if (name) Lexora.request('bookRequest', Lexora.pxp({ bookname: name }));
    });
    document.getElementById('search').addEventListener('submit', function (event) {
      event.preventDefault();
      var key = document.getElementById('key').value.trim();
      if (key) search(key);
    });
    Lexora.request('info');
  });
})();
