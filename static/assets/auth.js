/* Sign-in and registration against the answer server's account routes, reached through the
   desktop app's /api pass-through. The token is kept in this browser for the desktop pages. */
(function () {
  'use strict';
  const Orv = window.Orv;

  // The answer server's account routes.
  Orv.routes = Object.assign({
    login: '/api/auth/login',
    register: '/api/auth/register',
    me: '/api/auth/me',
    newSession: '/api/interview/sessions',
  }, Orv.routes || {});

  // Reads the token and the user's name from a sign-in answer, whatever its exact shape.
  Orv.readLogin = function (answer, typedName) {
    if (!answer || typeof answer !== 'object') return null;
    const user = answer.user && typeof answer.user === 'object' ? answer.user : {};
    const token = answer.token || answer.access_token || answer.jwt || answer.user_token;
    if (typeof token !== 'string' || !token) return null;
    const username = user.username || user.name || answer.username || typedName || '';
    const display = user.display_name || answer.display_name || username;
    return { token, username: String(username), display: String(display), since: Date.now() };
  };

  // Wires a form: disables it while waiting, shows the server's own words on failure.
  Orv.authForm = function (form, submit) {
    const errorBox = form.querySelector('[data-role=error]');
    const button = form.querySelector('button[type=submit]');
    const label = button.textContent;
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      errorBox.textContent = '';
      button.disabled = true;
      button.textContent = button.dataset.busy || 'Please wait…';
      form.setAttribute('aria-busy', 'true');
      try {
        await submit(new FormData(form));
      } catch (e) {
        errorBox.textContent = e && e.detail ? e.detail : String(e && e.message || e);
        const first = form.querySelector('[aria-invalid=true]') || form.querySelector('input');
        if (first) first.focus();
      } finally {
        button.disabled = false;
        button.textContent = label;
        form.removeAttribute('aria-busy');
      }
    });
  };

  Orv.afterSignIn = function () {
    const next = new URLSearchParams(location.search).get('next');
    location.replace(Orv.safeNext(next, '/app'));
  };
})();
