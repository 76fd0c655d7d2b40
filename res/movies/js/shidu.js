// The trial-reading window: the host gives the book's trial page (getBookURL), the
// reader's colours and the installation's logo (config).
(function () {
  'use strict';
  var colours = ['#f4f6fa', '#f6efdc', '#e3f0e3', '#26292f'];

  Lexora.on.bookURLResult = function (payload) {
    var root = Lexora.parseXml(payload);
    var book = root && root.querySelector('book');
    if (!book) return;
    var id = book.getAttribute('id') || '';
    var custom = book.getAttribute('customColor') || '';
    var colour = custom || colours[Number(book.getAttribute('colorid')) || 0] || colours[0];
    document.body.style.background = colour;
    if (custom) Lexora.request('setcolor', custom);
    document.getElementById('info').textContent = '图书编号 ' + id;
    var shown = AuxWindow.showPage(document.getElementById('page'), book.getAttribute('url'));
    document.getElementById('placeholder').textContent = shown ? '' : '这本书暂时没有试读内容';
    document.getElementById('placeholder').hidden = shown;
  };

  Lexora.on.configresult = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root) return;
    var logo = root.getAttribute('logopath') || '';
    var link = document.getElementById('logo-link');
    if (logo) {
      document.getElementById('logo').src = 'file://' + logo;
      link.title = root.getAttribute('logotips') || '';
      link.hidden = false;
    }
  };

  document.addEventListener('DOMContentLoaded', function () {
    AuxWindow.wire();
    Lexora.request('config');
    Lexora.request('getBookURL');
  });
})();
