// What the search and trial-reading movies share: their title bar (drag, minimize,
// maximize and back, close, about) and pages of the store shown without scripts.
var AuxWindow = (function () {
  'use strict';
  var maximized = false;

  Lexora.on.vcsetmaxWindow = function () {
    maximized = true;
    var b = document.getElementById('btn-max');
    if (b) b.title = '还原';
  };
  Lexora.on.vcsetnormalWindow = function () {
    maximized = false;
    var b = document.getElementById('btn-max');
    if (b) b.title = '最大化';
  };

  function wire() {
    Array.prototype.forEach.call(document.querySelectorAll('[data-cmd]'), function (button) {
      button.addEventListener('click', function () {
        Lexora.request(button.getAttribute('data-cmd'));
      });
    });
    var max = document.getElementById('btn-max');
    if (max) {
      max.addEventListener('click', function () {
        Lexora.request(maximized ? 'callvcnormalWindow' : 'callvcmaxWindow');
      });
    }
    var bar = document.getElementById('titlebar');
    bar.addEventListener('mousedown', function (event) {
      if (event.button === 0 && !event.target.closest('button')) Lexora.request('startMove');
    });
    bar.addEventListener('dblclick', function (event) {
      if (!event.target.closest('button')) Lexora.request(maximized ? 'callvcnormalWindow' : 'callvcmaxWindow');
    });
  }

  // Only store pages (http, https) are shown, in a frame that runs no scripts.
  function showPage(frame, url) {
    if (!/^https?:\/\//i.test(url || '')) return false;
    frame.addEventListener('load', function () {
      frame.setAttribute('data-loaded', '1');
    });
    frame.src = url;
    frame.hidden = false;
    return true;
  }

  function attr(xmlText, name) {
    var root = Lexora.parseXml(xmlText);
    var el = root && (root.getAttribute(name) !== null ? root : root.querySelector('[' + name + ']'));
    return el ? el.getAttribute(name) || '' : '';
  }

  return { wire: wire, showPage: showPage, attr: attr };
})();
