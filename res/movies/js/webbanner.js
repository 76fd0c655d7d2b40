// The toolbar strip of the store library page: each button is one host command.
(function () {
  'use strict';
  // skin(id): the main movie's skin, "1" dark, anything else light.
  Lexora.on.skin = function (id) {
    document.body.classList.toggle('skin-dark', String(id) === '1');
  };
  document.addEventListener('DOMContentLoaded', function () {
    Array.prototype.forEach.call(document.querySelectorAll('[data-cmd]'), function (button) {
      button.addEventListener('click', function () {
        Lexora.request(button.getAttribute('data-cmd'));
      });
    });
    document.getElementById('search').addEventListener('submit', function (event) {
      event.preventDefault();
      var key = document.getElementById('key').value.trim();
      if (key) Lexora.request('Search', Lexora.pxp({ key: key }));
    });
  });
})();
