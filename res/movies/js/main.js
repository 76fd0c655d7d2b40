// The main movie's frame: window buttons, navigation, the settings page, and the
// helpers the other pages share (Main.dialog, Main.menu, Main.toast). Every page
// script adds itself to Main.modules; start() of each runs once the page exists.
// All data comes from the host: getIniData is answered by InitResult, onBrowse by
// browseResult.
(function () {
  'use strict';

  // colorid indexes this palette; setcolor carries the chosen colour itself as six hex
  // digits without '#': the settings file reads '#' as the start of a comment, and the
  // store gets the colour in its page addresses, where '#' would end the query.
  // The palette is the one the reader uses too (js/theme.js).
  var COLOURS = Lexora.theme.PALETTE;
  var SKINS = ['浅色', '深色'];
  var COLOUR_NAMES = ['蓝色', '青绿', '紫色', '橙色', '红色', '石墨灰'];  // the swatches' tooltips

  var settings = { savePath: '', autostart: false, showflip: false, colorid: 0, skinid: 0, setcolor: '' };

  function $(id) { return document.getElementById(id); }

  function toInt(text) {
    var n = parseInt(text, 10);
    return isNaN(n) ? 0 : n;
  }

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  var pageListeners = [];

  // quiet: the movie's own choice (at start), not the user's; listeners then ask nothing.
  // Listeners learn too whether a store page lay over the movie, which their request
  // has to take away.
  function showPage(name, quiet) {
    var overStore = !!document.querySelector('.store.active');
    document.querySelectorAll('.page').forEach(function (page) {
      page.classList.toggle('active', page.id === 'page-' + name);
    });
    document.querySelectorAll('[data-page]').forEach(function (item) {
      item.classList.toggle('active', item.dataset.page === name);
    });
    document.querySelectorAll('.store.active').forEach(function (item) { item.classList.remove('active'); });
    Main.page = name;
    pageListeners.forEach(function (fn) { fn(name, !quiet, overStore); });
    var waiting = waitingToasts;
    waitingToasts = [];
    waiting.forEach(function (t) { toast(t[0], t[1]); });
  }

  // --- Toasts: short notices at the bottom that go away by themselves. A store page
  // lying over the movie would hide them: they wait for the movie's page (the last few). ---
  var waitingToasts = [];

  function toast(text, kind) {
    if (document.querySelector('.store.active')) {
      waitingToasts = waitingToasts.concat([[text, kind]]).slice(-3);
      return;
    }
    var box = el('div', 'toast' + (kind ? ' ' + kind : ''), text);
    $('toasts').appendChild(box);
    setTimeout(function () { box.classList.add('leaving'); }, 2600);
    setTimeout(function () { box.remove(); }, 3000);
  }

  // --- The dialog. options: title, text, fields [{name, label, type, value}], okText,
  // cancelText (null hides the button), danger, onOk(values, dialog) returning false to
  // stay open (dialog.error(text) shows a message; dialog.close() ends it later). ---
  var dialogState = null;

  function closeDialog() {
    $('dialog').hidden = true;
    dialogState = null;
  }

  function dialog(options) {
    var fields = $('dialog-fields');
    fields.textContent = '';
    $('dialog-title').textContent = options.title || '';
    $('dialog-text').textContent = options.text || '';
    $('dialog-text').hidden = !options.text;
    $('dialog-error').textContent = '';
    $('dialog-ok').textContent = options.okText || '确定';
    $('dialog-ok').classList.toggle('danger', !!options.danger);
    $('dialog-cancel').textContent = options.cancelText || '取消';
    $('dialog-cancel').hidden = options.cancelText === null;
    (options.fields || []).forEach(function (f) {
      var input = el('input', 'field');
      input.type = f.type || 'text';
      input.name = f.name;
      input.placeholder = f.label || '';
      input.value = f.value || '';
      input.autocomplete = 'off';
      fields.appendChild(input);
    });
    var handle = {
      // Shows the text and gives false, so that onOk can end with `return dialog.error(…)`.
      error: function (text) {
        if (dialogState === handle) $('dialog-error').textContent = text;
        return false;
      },
      close: function () { if (dialogState === handle) closeDialog(); },
      isOpen: function () { return dialogState === handle; },
      options: options,
    };
    dialogState = handle;
    $('dialog').hidden = false;
    var first = fields.querySelector('input');
    (first || $('dialog-ok')).focus();
    return handle;
  }

  function submitDialog(e) {
    e.preventDefault();
    var handle = dialogState;
    if (!handle) return;
    var values = {};
    $('dialog-fields').querySelectorAll('input').forEach(function (input) { values[input.name] = input.value; });
    var keep = handle.options.onOk ? handle.options.onOk(values, handle) === false : false;
    if (!keep && dialogState === handle) closeDialog();
  }

  // --- A pop-up menu of [{label, action, disabled}] at a point or below an element. ---
  function menu(items, anchor) {
    var list = $('menu');
    list.textContent = '';
    items.forEach(function (item) {
      var entry = el('li', 'menu-item' + (item.disabled ? ' disabled' : ''), item.label);
      if (!item.disabled) {
        entry.addEventListener('click', function (e) {
          e.stopPropagation();
          list.hidden = true;
          item.action();
        });
      }
      list.appendChild(entry);
    });
    if (!items.length) list.appendChild(el('li', 'menu-item disabled', '没有可选的分类'));
    list.hidden = false;
    var r = anchor.getBoundingClientRect();
    var top = r.bottom + 4, left = r.left;
    if (top + list.offsetHeight > window.innerHeight - 8) top = Math.max(8, r.top - list.offsetHeight - 4);
    if (left + list.offsetWidth > window.innerWidth - 8) left = window.innerWidth - list.offsetWidth - 8;
    list.style.top = top + 'px';
    list.style.left = left + 'px';
  }

  // --- Settings page. ---
  // The accent as text and its soft tint for this skin: the pages' surfaces are light or
  // dark, so the accent is mixed towards black or white until it reads on all of them
  // and on the tint (selected rows). The theme's ink (for white) stays for the title
  // bar's white controls.
  function skinInk(accent, dark) {
    var root = document.documentElement.style;
    var body = getComputedStyle(document.body);
    var surfaces = ['--panel', '--bg', '--nav'].map(function (name) {
      return Lexora.theme.normalise(body.getPropertyValue(name)) || (dark ? '#262b35' : '#ffffff');
    });
    var soft = Lexora.theme.mix(accent, surfaces[0], dark ? 0.78 : 0.85);
    surfaces.push(soft);
    var ink = dark ? '#ffffff' : '#000000';
    for (var t = 0; t <= 1.0001; t += 0.05) {
      var c = Lexora.theme.mix(accent, dark ? '#ffffff' : '#000000', t);
      if (surfaces.every(function (s) { return Lexora.theme.contrast(c, s) >= 4.6; })) {
        ink = c;
        break;
      }
    }
    root.setProperty('--accent-ink-light', root.getPropertyValue('--accent-ink'));
    root.setProperty('--accent-ink', ink);
    root.setProperty('--accent-soft', soft);
  }

  function applyLook() {
    var accent = Lexora.theme.apply(Lexora.theme.colour(settings.setcolor, settings.colorid));
    document.body.classList.toggle('skin-dark', settings.skinid === 1);
    skinInk(accent, settings.skinid === 1);
    document.querySelectorAll('.swatch').forEach(function (swatch, i) {
      swatch.classList.toggle('active', i === settings.colorid);
    });
    document.querySelectorAll('.segment').forEach(function (segment, i) {
      segment.classList.toggle('active', i === settings.skinid);
    });
  }

  function render() {
    $('save-path').value = settings.savePath;
    $('autostart').checked = settings.autostart;
    $('showflip').checked = settings.showflip;
    applyLook();
  }

  function sendGeneral() {
    Lexora.request('generalSet', Lexora.pxp({
      savePath: settings.savePath,
      autostart: String(settings.autostart),
      showfilp: String(settings.showflip),  // the host's spelling
    }));
  }

  function sendUi() {
    Lexora.request('uiSet', Lexora.pxp({
      colorid: String(settings.colorid),
      skinid: String(settings.skinid),
      setcolor: settings.setcolor,
    }));
  }

  Lexora.on.InitResult = function (payload) {
    var init = Lexora.parseXml(payload);
    var set = init && init.nodeName === 'init' ? init.getElementsByTagName('set')[0] : null;
    if (!set) return;
    settings.savePath = set.getAttribute('savePath') || '';
    settings.autostart = set.getAttribute('autostart') === 'true';
    settings.showflip = set.getAttribute('showflip') === 'true';
    settings.colorid = toInt(set.getAttribute('colorid'));
    settings.skinid = toInt(set.getAttribute('skinid'));
    settings.setcolor = set.getAttribute('setcolor') || '';
    render();
    Main.initListeners.forEach(function (fn) { fn(set); });
    Lexora.request('debug', 'main: settings shown');
  };

  // The chosen folder, or an empty text when the picker was cancelled.
  Lexora.on.browseResult = function (folder) {
    if (!folder) return;
    settings.savePath = folder;
    render();
    sendGeneral();
  };

  // The program is ending; nothing more will be answered.
  Lexora.on.readytoquit = function () {
    Main.quitting = true;
    Main.quitListeners.forEach(function (fn) { fn(); });
  };

  function buildChoices() {
    COLOURS.forEach(function (colour, i) {
      var swatch = el('button', 'swatch');
      swatch.style.background = colour;
      swatch.title = COLOUR_NAMES[i] || colour;
      swatch.setAttribute('aria-label', swatch.title);
      swatch.addEventListener('click', function () {
        settings.colorid = i;
        settings.setcolor = colour.slice(1);
        applyLook();
        sendUi();
      });
      $('colours').appendChild(swatch);
    });
    SKINS.forEach(function (label, i) {
      var segment = el('button', 'segment', label);
      segment.addEventListener('click', function () {
        settings.skinid = i;
        applyLook();
        sendUi();
      });
      $('skins').appendChild(segment);
    });
  }

  function wire() {
    $('titlebar').addEventListener('mousedown', function (e) {
      if (e.button === 0 && !e.target.closest('button, input, form, .titlebar-right')) Lexora.request('startMove');
    });
    $('btn-minimize').addEventListener('click', function () { Lexora.request('miniWindow'); });
    $('btn-close').addEventListener('click', function () { Lexora.request('closeWindow'); });
    $('btn-quit').addEventListener('click', function () { Lexora.request('exitProgram'); });

    document.querySelectorAll('[data-page], [data-action=about]').forEach(function (item) {
      item.addEventListener('click', function (e) {
        e.preventDefault();
        if (item.dataset.action === 'about') {
          Lexora.request('toabout');
          return;
        }
        showPage(item.dataset.page);
      });
    });
    // Like every page of the movie, the settings take a store page lying over it away.
    Main.onPage(function (page, byUser) {
      if (byUser && page === 'settings') Lexora.request('toSetting');
    });

    $('btn-browse').addEventListener('click', function () { Lexora.request('onBrowse', '1'); });
    $('autostart').addEventListener('change', function () {
      settings.autostart = this.checked;
      sendGeneral();
    });
    $('showflip').addEventListener('change', function () {
      settings.showflip = this.checked;
      sendGeneral();
    });

    $('dialog-form').addEventListener('submit', submitDialog);
    $('dialog-cancel').addEventListener('click', function () {
      var handle = dialogState;
      closeDialog();
      if (handle && handle.options.onCancel) handle.options.onCancel();
    });
    document.addEventListener('click', function (e) {
      if (!e.target.closest('#menu')) $('menu').hidden = true;
    }, true);
  }

  // Esc, which the host window takes and hands here first, closes what lies on top;
  // with nothing open the host's rule for the window applies.
  Lexora.on.escape = function () {
    if (!closeTopmost()) Lexora.request('escapeUnhandled');
  };

  // Closers of panels the page scripts own (Main.onEscape), each giving true when it
  // closed something; the menu and the dialog lie above them.
  var escapeClosers = [];

  function closeTopmost() {
    if (!$('menu').hidden) {
      $('menu').hidden = true;
      return true;
    }
    if (dialogState) {
      $('dialog-cancel').click();
      return true;
    }
    return escapeClosers.some(function (close) { return close(); });
  }

  var Main = {
    $: $,
    el: el,
    toInt: toInt,
    toast: toast,
    dialog: dialog,
    menu: menu,
    showPage: showPage,
    page: '',
    quitting: false,
    modules: [],          // {start()} of every page script
    initListeners: [],    // fn(set element of InitResult)
    quitListeners: [],
    onPage: function (fn) { pageListeners.push(fn); },  // fn(page name, chosen by the user, over a store page)
    onEscape: function (fn) { escapeClosers.push(fn); },  // fn() closes its panel if open, true when it did
  };
  window.Main = Main;

  document.addEventListener('DOMContentLoaded', function () {
    buildChoices();
    wire();
    render();
    Main.modules.forEach(function (m) { m.start(); });
    showPage('library', true);
    Lexora.request('getIniData');
    Lexora.request('tologin');
    Lexora.request('toBook', Lexora.pxp({ id: '0' }));
  });
})();
