// Python's dev servers from Debian's packages, on both roads in Chromium.
// - Django's runserver: the admin sends the reviewer to its login page and back with `next`,
//   checks the CSRF token of its form against its cookie, keeps the session in a cookie of its
//   own, serves its static files, and forgets the session on logout.
// - Flask on werkzeug without threads answers in HTTP/1.0: a body without a length ends when the
//   connection closes; such a page must still arrive whole and get the widget, and a
//   stream_with_context body must arrive whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort } from '../e2e/lib/ports.js';
import { launchBrowser } from './harness.js';
import { roads } from './roads.js';

// Debian's Django and Flask live beside Debian's Python, which another python3 on the PATH may hide.
const PYTHON = '/usr/bin/python3';

const DJANGO_SETTINGS = `
import os
SECRET_KEY = 'not-a-secret-of-any-site'
DEBUG = True
ALLOWED_HOSTS = []
ROOT_URLCONF = 'site_urls'
INSTALLED_APPS = ['django.contrib.admin', 'django.contrib.auth', 'django.contrib.contenttypes',
                  'django.contrib.sessions', 'django.contrib.messages', 'django.contrib.staticfiles']
MIDDLEWARE = ['django.middleware.security.SecurityMiddleware',
              'django.contrib.sessions.middleware.SessionMiddleware',
              'django.middleware.common.CommonMiddleware',
              'django.middleware.csrf.CsrfViewMiddleware',
              'django.contrib.auth.middleware.AuthenticationMiddleware',
              'django.contrib.messages.middleware.MessageMiddleware',
              'django.middleware.clickjacking.XFrameOptionsMiddleware']
TEMPLATES = [{'BACKEND': 'django.template.backends.django.DjangoTemplates', 'APP_DIRS': True,
              'OPTIONS': {'context_processors': ['django.template.context_processors.request',
                                                 'django.contrib.auth.context_processors.auth',
                                                 'django.contrib.messages.context_processors.messages']}}]
DATABASES = {'default': {'ENGINE': 'django.db.backends.sqlite3', 'NAME': os.path.join(os.path.dirname(__file__), 'db.sqlite3')}}
STATIC_URL = '/static/'
USE_TZ = True
DEFAULT_AUTO_FIELD = 'django.db.models.AutoField'
`;

const DJANGO_URLS = `
from django.contrib import admin
from django.http import HttpResponse
from django.urls import path

def home(request):
    return HttpResponse('<!doctype html><html><head><title>Django site</title></head><body><p>home</p></body></html>')

urlpatterns = [path('', home), path('admin/', admin.site.urls)]
`;

// Without threads werkzeug speaks HTTP/1.0, as app.run(threaded=False) does.
const FLASK_APP = `
import sys, time
from flask import Flask, Response, request, stream_with_context

app = Flask(__name__)

@app.route('/')
def page():
    def parts():
        yield '<!doctype html><html><head><title>Flask app</title></head><body>'
        for i in range(3):
            yield f'<p class="part">part {i}</p>'
            time.sleep(0.05)
        yield '</body></html>'
    return Response(parts(), mimetype='text/html')

@app.route('/lines')
def lines():
    @stream_with_context
    def produce():
        for i in range(int(request.args.get('n', '3'))):
            yield f'line {i} of {request.path}\\n'
            time.sleep(0.02)
    return Response(produce(), mimetype='text/plain')

app.run(host='127.0.0.1', port=int(sys.argv[1]), threaded=False)
`;

let dir;
let browser;
const servers = {};

// Their request logs are kept quiet; the tail of it is shown when a server does not start.
async function listening(child, port, what) {
  const started = Date.now();
  for (;;) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}: ${child.log}`);
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => (s.destroy(), resolve(true)));
      s.on('error', () => resolve(false));
    });
    if (up) return;
    if (Date.now() - started > 30_000) throw new Error(`${what} did not start within 30 s`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function startServer(name, args, env) {
  const port = await freePort();
  const child = spawn(PYTHON, [...args, ...(name === 'django' ? [`127.0.0.1:${port}`, '--noreload'] : [String(port)])],
    { cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  child.log = '';
  child.stderr.on('data', (c) => (child.log = (child.log + c).slice(-4096)));
  servers[name] = { child, port };
  await listening(child, port, name);
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kolvi-python-'));
  fs.writeFileSync(path.join(dir, 'site_settings.py'), DJANGO_SETTINGS);
  fs.writeFileSync(path.join(dir, 'site_urls.py'), DJANGO_URLS);
  fs.writeFileSync(path.join(dir, 'flask_app.py'), FLASK_APP);
  const django = { DJANGO_SETTINGS_MODULE: 'site_settings', PYTHONPATH: dir };
  const run = (args, env = {}) => execFileSync(PYTHON, ['-m', 'django', ...args], { cwd: dir, env: { ...process.env, ...django, ...env }, stdio: ['ignore', 'ignore', 'inherit'] });
  run(['migrate', '-v', '0']);
  run(['createsuperuser', '--noinput', '--username', 'reviewer', '--email', 'reviewer@example.com'],
    { DJANGO_SUPERUSER_PASSWORD: 'a-long-test-password' });
  await startServer('django', ['-m', 'django', 'runserver'], django);
  await startServer('flask', ['flask_app.py'], {});
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  for (const { child } of Object.values(servers)) child.kill();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

for (const [name, open] of Object.entries(roads)) {
  test(`Django's admin through the ${name}: login page and back, CSRF, static files, logout`, { timeout: 60_000 }, async () => {
    const road = await open(servers.django.port);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const failed = [];
      const styles = [];
      page.on('response', (r) => {
        const { pathname } = new URL(r.url());
        if (r.status() >= 400 && pathname !== '/favicon.ico') failed.push(`${r.status()} ${pathname}`);
        if (pathname.startsWith('/static/admin/css/')) styles.push(r.status());
      });
      assert.equal((await page.goto(road.link())).status(), 200);
      assert.equal(await page.title(), 'Django site');

      await page.goto(`${road.origin}/admin/`);
      assert.equal(page.url(), `${road.origin}/admin/login/?next=/admin/`);
      assert.ok(styles.length > 0 && styles.every((s) => s === 200), `admin styles: ${styles}`);
      await page.fill('#id_username', 'reviewer');
      await page.fill('#id_password', 'a-long-test-password');
      await Promise.all([page.waitForNavigation(), page.click('input[type=submit]')]);
      assert.equal(page.url(), `${road.origin}/admin/`);
      assert.match(await page.title(), /^Site administration/);
      const names = (await context.cookies(road.origin)).map((c) => c.name);
      assert.ok(names.includes('sessionid') && names.includes('csrftoken'), names.join(', '));

      // The admin's logout is a link in some versions and a form in others.
      await Promise.all([page.waitForNavigation(), page.click('#logout-form button, a[href$="/admin/logout/"]')]);
      assert.ok(!(await context.cookies(road.origin)).some((c) => c.name === 'sessionid'));
      await page.goto(`${road.origin}/admin/`);
      assert.equal(page.url(), `${road.origin}/admin/login/?next=/admin/`);
      assert.deepEqual(failed, []);
    } finally {
      await context.close();
      await road.close();
    }
  });

  test(`werkzeug's HTTP/1.0 answers through the ${name}: a page ended by the close gets the widget, a stream arrives whole`, { timeout: 60_000 }, async () => {
    const road = await open(servers.flask.port);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      const widget = page.waitForResponse((r) => new URL(r.url()).pathname === '/__kolvi/widget.js');
      assert.equal((await page.goto(road.link())).status(), 200);
      assert.equal(await page.title(), 'Flask app');
      assert.deepEqual(await page.locator('p.part').allTextContents(), ['part 0', 'part 1', 'part 2']);
      assert.equal((await widget).status(), 200);
      await page.waitForFunction(() => [...document.querySelectorAll('body *')].some((e) => e.shadowRoot));

      const text = await page.evaluate(async () => (await fetch('/lines?n=40')).text());
      assert.equal(text, Array.from({ length: 40 }, (_, i) => `line ${i} of /lines\n`).join(''));
    } finally {
      await context.close();
      await road.close();
    }
  });
}
