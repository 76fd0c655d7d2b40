// The store account panel (login, the remember and auto-login switches, logout) and
// the store menu. Store pages open in windows of their own above the movie, so these
// buttons only ask the host and the movie stays as it is.
(function () {
  'use strict';

  var $ = Main.$;

  var LOGIN_PATIENCE_MS = 15000;

  var account = { signedIn: false, name: '', waiting: 0 };

  function setSignedIn(signedIn, name) {
    account.signedIn = signedIn;
    account.name = name;
    var initial = Array.from(name)[0] || '?';
    $('user-label').textContent = signedIn ? name : '登录';
    $('user-avatar').textContent = signedIn ? initial : '?';
    $('btn-user').classList.toggle('signed-in', signedIn);
    $('account-out').hidden = signedIn;
    $('account-in').hidden = !signedIn;
    $('account-name').textContent = name;
    $('account-avatar').textContent = initial;
    if (!signedIn && name && !$('login-name').value) $('login-name').value = name;
  }

  function stopWaiting() {
    if (account.waiting) clearTimeout(account.waiting);
    account.waiting = 0;
    $('btn-login').disabled = false;
    $('btn-login').textContent = '登录';
  }

  // <LoginResult type="response"><Login Status="S" Username ="NAME"/></LoginResult>
  Lexora.on.loginResult = function (payload) {
    var root = Lexora.parseXml(payload);
    var login = root && root.nodeName === 'LoginResult' ? root.getElementsByTagName('Login')[0] : null;
    if (!login) return;
    var status = login.getAttribute('Status');
    var name = login.getAttribute('Username') || '';
    stopWaiting();
    if (status === '1') {
      $('login-error').textContent = '';
      $('login-password').value = '';
      setSignedIn(true, name);
      if (!$('account-panel').hidden) Main.toast('登录成功，欢迎 ' + name, 'ok');
      $('account-panel').hidden = true;
    } else if (status === '2') {
      setSignedIn(false, account.name);
      $('login-error').textContent = '登录失败，请检查用户名和密码';
      openPanel();
    } else if (status === '0') {
      setSignedIn(false, name);
    }
  };

  Main.initListeners.push(function (set) {
    $('save-user').checked = set.getAttribute('saveUser') === 'true';
    $('save-password').checked = set.getAttribute('savePwd') === 'true';
    $('auto-login').checked = set.getAttribute('autoLogin') === 'true';
  });

  // Remembering the password means remembering the name; logging in by itself needs both.
  function switchChanged(changed) {
    var user = $('save-user'), pwd = $('save-password'), auto = $('auto-login');
    if (changed === auto && auto.checked) user.checked = pwd.checked = true;
    if (changed === pwd && pwd.checked) user.checked = true;
    if (!user.checked) pwd.checked = false;
    if (!pwd.checked) auto.checked = false;
    Lexora.request('safeSet', Lexora.pxp({
      saveUsername: String(user.checked),
      savePassword: String(pwd.checked),
      autoLogin: String(auto.checked),
    }));
  }

  function login(e) {
    e.preventDefault();
    var name = $('login-name').value.trim();
    var password = $('login-password').value;
    if (!name) return void ($('login-error').textContent = '请输入用户名');
    if (!password) return void ($('login-error').textContent = '请输入密码');
    $('login-error').textContent = '';
    $('btn-login').disabled = true;
    $('btn-login').textContent = '正在登录…';
    // The host stays silent when the store cannot be reached; let the user try again.
    account.waiting = setTimeout(function () {
      stopWaiting();
      $('login-error').textContent = '暂未收到登录结果，请稍后重试';
    }, LOGIN_PATIENCE_MS);
    Lexora.request('login', Lexora.pxp({ username: name, password: password }));
  }

  function command(name) {
    return function (e) {
      e.preventDefault();
      $('account-panel').hidden = true;
      Lexora.request(name);
    };
  }

  function placePanel() {
    var r = $('btn-user').getBoundingClientRect();
    var panel = $('account-panel');
    panel.style.top = r.bottom + 6 + 'px';
    panel.style.right = Math.max(8, window.innerWidth - r.right) + 'px';
  }

  function openPanel() {
    // A store page lies over the movie and would hide the panel: the page of the movie
    // the reader was on comes back first (the host takes the store page away for it).
    if (document.querySelector('.store.active')) Main.showPage(Main.page);
    placePanel();
    $('account-panel').hidden = false;
    if (!account.signedIn) ($('login-name').value ? $('login-password') : $('login-name')).focus();
  }

  function start() {
    $('btn-user').addEventListener('click', function (e) {
      e.stopPropagation();
      if ($('account-panel').hidden) openPanel();
      else $('account-panel').hidden = true;
    });
    document.addEventListener('mousedown', function (e) {
      if (!e.target.closest('#account-panel, #btn-user')) $('account-panel').hidden = true;
    });
    Main.onEscape(function () {
      if ($('account-panel').hidden) return false;
      $('account-panel').hidden = true;
      return true;
    });
    $('login-form').addEventListener('submit', login);
    ['save-user', 'save-password', 'auto-login'].forEach(function (id) {
      $(id).addEventListener('change', function () { switchChanged($(id)); });
    });
    $('btn-register').addEventListener('click', command('reg'));
    $('btn-lost-password').addEventListener('click', command('lostpsw'));
    $('btn-logout').addEventListener('click', command('toquit'));
    $('btn-user-info').addEventListener('click', command('touserinfo'));

    // The store menu and the help pages. The host lays the store page over the movie, so
    // the side bar marks the entry whose page is showing until a page of the movie is
    // chosen again.
    document.querySelectorAll('.store').forEach(function (item) {
      item.addEventListener('click', function () {
        document.querySelectorAll('#nav .active').forEach(function (other) { other.classList.remove('active'); });
        item.classList.add('active');
      });
    });
    document.querySelectorAll('[data-store]').forEach(function (item) {
      item.addEventListener('click', function (e) {
        e.preventDefault();
        Lexora.request('toWebStone', Lexora.pxp({ str: item.dataset.store }));
        Lexora.request('tomenuinfo', Lexora.pxp({ name: item.dataset.store }));
      });
    });
    document.querySelectorAll('[data-command]').forEach(function (item) {
      item.addEventListener('click', command(item.dataset.command));
    });
    document.querySelectorAll('[data-help]').forEach(function (item) {
      item.addEventListener('click', function (e) {
        e.preventDefault();
        Lexora.request('toHelp', Lexora.pxp({ id: item.dataset.help }));
      });
    });
    $('store-search').addEventListener('submit', function (e) {
      e.preventDefault();
      var key = $('store-key').value.trim();
      if (key) Lexora.request('Search', Lexora.pxp({ key: key, type: '1' }));
    });
    setSignedIn(false, '');
  }

  Main.modules.push({ start: start });
})();
