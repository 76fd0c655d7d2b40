// The removable drives page (移动设备). The host sends the device list by itself
// whenever it changes (usbResult, XML inside the call); the page keeps the newest one
// and shows each drive with its capacity, free space and books. A book opens in the
// reader without joining the library (toRead with id 0) or is imported (usbImport with
// its path, which the host accepts only for books of the list it sent).
(function () {
  'use strict';

  var $ = Main.$, el = Main.el, lists = Main.lists;

  function send(name, attrs) { Lexora.request(name, Lexora.pxp(attrs)); }

  function fileName(path) {
    var parts = String(path || '').split('/');
    return parts[parts.length - 1] || path || '';
  }

  // A book entry as the page shows it; unknown texts stay empty.
  function describe(node) {
    var path = node.getAttribute('path') || '';
    var type = (node.getAttribute('type') || '').toLowerCase();
    var name = node.getAttribute('name') || '';
    var auth = node.getAttribute('auth') || '';
    if (!lists.known(auth)) auth = '';
    return {
      type: type,
      path: path,
      name: name || fileName(path),
      author: auth,
      size: node.getAttribute('size'),
      date: node.getAttribute('createtime') || '',
    };
  }

  function bookLine(book) {
    var line = el('div', 'device-book');
    line.appendChild(el('span', 'type-tag', book.type.toUpperCase()));
    var info = el('div', 'device-book-info');
    info.appendChild(el('span', 'device-book-name', book.name));
    var meta = [];
    if (book.author) meta.push(book.author);
    if (book.size !== null && book.size !== undefined) meta.push(lists.number(book.size) + ' KB');
    if (book.date && book.date !== '...') meta.push(book.date);
    if (meta.length) info.appendChild(el('span', 'muted', meta.join(' · ')));
    line.appendChild(info);
    var open = el('button', 'link-button device-open', '打开');
    open.addEventListener('click', function () { send('toRead', { id: '0', path: book.path }); });
    var take = el('button', 'link-button device-import', '导入');
    take.addEventListener('click', function () {
      send('usbImport', { path: book.path });
      Main.toast('正在导入《' + book.name + '》');
    });
    line.appendChild(open);
    line.appendChild(take);
    return line;
  }

  function render(root) {
    var box = $('usb-list');
    box.textContent = '';
    var devices = Array.prototype.filter.call(root.childNodes, function (n) { return n.nodeName === 'Device'; });
    devices.forEach(function (device) {
      var card = el('div', 'card device');
      var head = el('div', 'device-head');
      head.appendChild(el('strong', '', (device.getAttribute('Name') || '移动设备') + ' (' +
        (device.getAttribute('Path') || '') + ')'));
      head.appendChild(el('span', 'muted', '容量 ' + lists.number(device.getAttribute('size')) + ' MB · 可用 ' +
        lists.number(device.getAttribute('fill')) + ' MB'));
      card.appendChild(head);
      var books = device.getElementsByTagName('book');
      if (!books.length) card.appendChild(el('div', 'muted', '设备上没有图书'));
      Array.prototype.forEach.call(books, function (b) { card.appendChild(bookLine(describe(b))); });
      box.appendChild(card);
    });
    $('usb-empty').hidden = devices.length > 0;
  }

  Lexora.on.usbResult = function (payload) {
    var root = Lexora.parseXml(payload);
    if (!root || root.nodeName !== 'Embed') return;
    render(root);
  };

  Main.devices = { describe: describe };
})();
