// The ticket list with its filters, the detail view with conversation and reply, and the review-page links.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { widgetSuite, openPage, widget, deferred } from './harness.js';

const suite = widgetSuite({ clearEachTest: true });

const A = '0a1b2c3d-0000-4000-8000-00000000000a';
const B = '0a1b2c3d-0000-4000-8000-00000000000b';
const C = '0a1b2c3d-0000-4000-8000-00000000000c';
const D = '0a1b2c3d-0000-4000-8000-00000000000d';
const TICKETS = [
  { id: A, body: 'Logo too small', status: 'open', path: '/' },
  { id: B, body: 'Header overlaps', status: 'ready', extra: 1 },
  { id: C, body: 'Typo in catalogue', status: 'approved', path: '/other.html' },
  { id: D, body: 'Spacing', status: 'in_progress', path: '/' },
];
const UNAVAILABLE = 'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.';

const linkShape = (loc) => loc.evaluate((a) => ({
  text: a.textContent, href: a.getAttribute('href'), target: a.target, rel: a.rel, cls: a.className,
}));
const listShape = (w) => w.content.evaluate((c) => ({
  filters: Array.from(c.querySelectorAll('.filters button'), (b) => [b.textContent, b.getAttribute('aria-pressed')]),
  tickets: Array.from(c.querySelectorAll('.ticket-list button.ticket'), (b) => Array.from(b.children, (e) => `${e.localName}.${e.className}:${e.textContent}`)),
  empty: c.querySelector(':scope > p.muted')?.textContent ?? null,
  actions: Array.from(c.querySelectorAll('.actions > *'), (e) => `${e.localName}:${e.textContent}`),
}));

test('ticket list: order, labels, filters, empty texts, failures, late answers dropped', { timeout: 120_000 }, async () => {
  let tickets = TICKETS;
  const held = [];
  suite.preview.answer((input) => {
    if (input.action !== 'list') return { json: {} };
    if (held.length) return held.shift().promise;
    return typeof tickets === 'function' ? tickets() : { json: { tickets } };
  });
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/'));
  try {
    const w = widget(page);
    const first = deferred();
    held.push(first);
    await w.tickets.click();
    assert.equal(await w.tickets.getAttribute('aria-expanded'), 'true');
    assert.equal(await w.title.textContent(), 'Feedback');
    await w.content.getByText('Feedback wird geladen\u2026').waitFor();
    first.release({ json: { tickets } });
    await w.w('.ticket-list').waitFor();
    assert.deepEqual(await listShape(w), {
      filters: [['Alle Tickets', 'true'], ['Zur Freigabe', 'false']],
      tickets: [
        ['strong.:Logo too small', 'span.state open:Offen', 'small.:/'],
        ['strong.:Header overlaps', 'span.state ready:Zur Freigabe'],
        ['strong.:Typo in catalogue', 'span.state approved:Freigegeben', 'small.:/other.html'],
        ['strong.:Spacing', 'span.state in_progress:In Arbeit', 'small.:/'],
      ],
      empty: null,
      actions: ['button:Seite kommentieren', 'a:Ticket-Verlauf'],
    });
    assert.deepEqual(await linkShape(w.w('.panel-content .actions a')),
      { text: 'Ticket-Verlauf', href: suite.preview.reviewUrl, target: '_blank', rel: 'noopener noreferrer', cls: 'quiet' });
    assert.deepEqual(suite.preview.requests, [{ action: 'list' }]);

    await w.w('.filters button:nth-child(2)').click();
    await w.w('.filters button[aria-pressed="true"]').filter({ hasText: 'Zur Freigabe' }).waitFor();
    await w.w('.ticket-list').waitFor();
    assert.deepEqual((await listShape(w)).tickets, [['strong.:Header overlaps', 'span.state ready:Zur Freigabe']]);
    assert.equal(suite.preview.requests.length, 2);

    // Filtered with none ready, then all with none at all.
    tickets = TICKETS.filter((t) => t.status !== 'ready');
    await w.lang.click();
    await w.content.getByText('No fixes ready for review.').waitFor();
    assert.deepEqual((await listShape(w)).filters, [['All feedback', 'false'], ['Ready for review', 'true']]);
    tickets = [];
    await w.w('.filters button:nth-child(1)').click();
    await w.content.getByText('No feedback yet.').waitFor();
    await w.lang.click();
    await w.content.getByText('Noch kein Feedback vorhanden.').waitFor();

    // Failures: the web app's message, the gateway's plain refusal, an answer without tickets.
    await w.close.click();
    for (const [answer, text] of [
      [{ refuse: 403, message: 'This preview has ended.' }, 'This preview has ended.'],
      [{ plain: 502, text: 'Feedback is temporarily unavailable. Try again.' }, UNAVAILABLE],
      [{ json: { nothing: true } }, 'Feedback ist derzeit nicht verf\u00fcgbar.'],
    ]) {
      tickets = () => answer;
      await w.tickets.click();
      await w.w('.panel-content > p.error').filter({ hasText: text }).waitFor();
      assert.deepEqual(await linkShape(w.w('.panel-content > a')),
        { text: 'Ticket-Verlauf', href: suite.preview.reviewUrl, target: '_blank', rel: 'noopener noreferrer', cls: 'quiet' });
      await w.close.click();
      assert.equal(await w.tickets.evaluate((b) => b.getRootNode().activeElement === b), true);
      assert.equal(await w.tickets.getAttribute('aria-expanded'), 'false');
    }

    // A late answer is dropped: the list answer held while the reviewer re-rendered the view, or closed it.
    tickets = TICKETS;
    const late = deferred();
    held.push(late);
    await w.tickets.click();
    await w.content.getByText('Feedback wird geladen\u2026').waitFor();
    await w.lang.click();
    await w.w('.ticket-list').waitFor();
    late.release({ json: { tickets: [{ id: A, body: 'STALE', status: 'open' }] } });
    await page.waitForTimeout(300);
    assert.equal((await listShape(w)).tickets.length, 4);
    const late2 = deferred();
    held.push(late2);
    await w.w('.filters button:nth-child(2)').click();
    await w.tickets.click();
    late2.release({ json: { tickets } });
    await page.waitForTimeout(300);
    assert.equal(await w.panel.isVisible(), false);
    assert.equal(await w.content.evaluate((c) => c.childElementCount), 0);

    // Comment on this page from the list.
    await w.tickets.click();
    await w.w('.panel-content .actions button').click();
    assert.equal(await w.title.textContent(), 'New feedback');
    assert.equal(await w.w('.panel-content .target span').textContent(), 'Page comment');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

function detailAnswer({ status = 'ready', canApprove = true, attachments = 2, comments, context } = {}) {
  return {
    ticket: { body: 'Logo too small', status, context: context ?? { path: '/', viewportWidth: 1, viewportHeight: 1, browser: 'x' } },
    comments: comments ?? [{ label: 'Client', body: 'Please make it larger.' }, { label: 'Developer', body: '<b>Done</b>, have a look.' }],
    ...(attachments === null ? {} : { attachments: Array.from({ length: attachments }, () => ({})) }),
    canApprove,
  };
}

test('detail: summary, links, conversation, reply, sign-off, failures', { timeout: 150_000 }, async () => {
  let detail = () => ({ json: detailAnswer() });
  let reply = () => ({ json: { ok: true } });
  suite.preview.answer((input) => {
    if (input.action === 'list') return { json: { tickets: TICKETS } };
    if (input.action === 'detail') return detail(input);
    if (input.action === 'reply') return reply(input);
    return { json: {} };
  });
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/'));
  try {
    const w = widget(page);
    await w.tickets.click();
    await w.w('.ticket-list button.ticket').first().click();
    await w.w('.panel-content .summary').waitFor();
    assert.deepEqual(suite.preview.requests.at(-1), { action: 'detail', id: A });
    assert.equal(await w.title.textContent(), 'Feedback-Ticket');
    assert.equal(await w.notice.textContent(), '');
    const shape = await w.content.evaluate((c) => ({
      order: Array.from(c.children, (e) => `${e.localName}.${e.className}`),
      summary: Array.from(c.querySelector('.summary').children, (e) => `${e.localName}.${e.className}:${e.textContent}`),
      actions: Array.from(c.querySelectorAll('.actions > *'), (e) => `${e.localName}.${e.className}:${e.textContent}`),
      conversation: Array.from(c.querySelectorAll('.conversation article'), (a) => Array.from(a.children, (e) => `${e.localName}:${e.textContent}`)),
      markupInText: c.querySelector('.conversation b') !== null,
      disclosure: [c.querySelector('details > summary').textContent, c.querySelector('details label span').textContent,
        c.querySelector('details button[type=submit]').textContent, c.querySelector('details .attachment-picker') === null],
    }));
    assert.deepEqual(shape, {
      order: ['div.summary', 'div.actions', 'div.conversation', 'details.reply-disclosure'],
      summary: ['p.:Logo too small', 'span.state ready:Zur Freigabe', 'a.quiet:2 Screenshots angeh\u00e4ngt'],
      actions: ['a.primary:Freigabe pr\u00fcfen \u2197', 'button.quiet:Alle Tickets'],
      conversation: [['strong:Client', 'p:Please make it larger.'], ['strong:Developer', 'p:<b>Done</b>, have a look.']],
      markupInText: false,
      disclosure: ['Antworten', 'Deine Antwort', 'Antwort senden', true],
    });
    const ticketUrl = `${suite.preview.reviewUrl}/tickets/${A}`;
    assert.deepEqual(await linkShape(w.w('.summary a')),
      { text: '2 Screenshots angeh\u00e4ngt', href: ticketUrl, target: '_blank', rel: 'noopener noreferrer', cls: 'quiet' });
    assert.deepEqual(await linkShape(w.w('.panel-content .actions a')),
      { text: 'Freigabe pr\u00fcfen \u2197', href: `${ticketUrl}?confirm=1`, target: '_blank', rel: 'noopener noreferrer', cls: 'primary' });

    // The sign-off link only when the reviewer may approve a ready or approved ticket; one attachment is singular.
    for (const [opts, shown, note] of [
      [{ status: 'approved', canApprove: true, attachments: 1 }, true, '1 screenshot attached'],
      [{ status: 'open', canApprove: true, attachments: 0 }, false, null],
      [{ status: 'ready', canApprove: false, attachments: null }, false, null],
      [{ status: 'in_progress', canApprove: true, attachments: 3 }, false, '3 Screenshots angeh\u00e4ngt'],
    ]) {
      detail = () => ({ json: detailAnswer(opts) });
      const before = suite.preview.requests.length;
      await w.lang.click();
      await suite.preview.waitFor((r, i = suite.preview.requests.indexOf(r)) => i >= before && r.action === 'detail');
      await w.w('.panel-content .summary').waitFor();
      assert.equal(await w.w('.panel-content .actions a.primary').count(), shown ? 1 : 0, JSON.stringify(opts));
      assert.equal(await w.w('.summary a').count() ? await w.w('.summary a').textContent() : null, note, JSON.stringify(opts));
    }
    detail = () => ({ json: detailAnswer() });
    await w.lang.click();
    await w.lang.click(); // German again, ready and approvable
    await w.w('.panel-content .actions a.primary').waitFor();

    // Sign-off: after the link, the window regaining the focus reloads the ticket.
    const popup = page.waitForEvent('popup');
    await w.w('.panel-content .actions a.primary').click();
    await (await popup).close();
    const count = suite.preview.requests.filter((r) => r.action === 'detail').length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await suite.preview.waitFor((r) => r.action === 'detail' && suite.preview.requests.filter((x) => x.action === 'detail').length > count);
    await page.evaluate(() => window.dispatchEvent(new Event('focus'))); // once only
    await page.waitForTimeout(300);
    assert.equal(suite.preview.requests.filter((r) => r.action === 'detail').length, count + 1);
    await w.w('.panel-content .summary').waitFor();

    // Reply: the disclosure focuses its field; a refusal shows its message; success reloads with a notice.
    await w.w('details.reply-disclosure > summary').click();
    const area = w.w('details textarea');
    await page.waitForFunction(() => document.getElementById('kolvi-feedback').shadowRoot.activeElement?.localName === 'textarea');
    await area.fill('  Looks good now  ');
    reply = () => ({ refuse: 409, message: 'This ticket is closed.' });
    await w.w('details button[type=submit]').click();
    await w.w('details p.error').filter({ hasText: 'This ticket is closed.' }).waitFor();
    assert.equal(await area.inputValue(), '  Looks good now  ');
    reply = () => ({ json: { ok: true } });
    await w.w('details button[type=submit]').click();
    await w.notice.filter({ hasText: 'Antwort gesendet.' }).waitFor();
    const replies = suite.preview.requests.filter((r) => r.action === 'reply');
    assert.deepEqual(replies, [
      { action: 'reply', id: A, body: 'Looks good now' },
      { action: 'reply', id: A, body: 'Looks good now' },
    ]);
    assert.deepEqual(suite.preview.requests.at(-1), { action: 'detail', id: A });
    await page.waitForFunction(() => document.getElementById('kolvi-feedback').shadowRoot.activeElement?.localName === 'summary');

    // Failures of the detail.
    await w.w('.panel-content .actions button').click(); // back to the list
    for (const [answer, text] of [
      [{ refuse: 404, message: 'Ticket not found.' }, 'Ticket not found.'],
      [{ plain: 403, text: 'Open this site through your kolvi invitation.' }, UNAVAILABLE],
      [{ json: { comments: [] } }, 'Das Ticket ist nicht verf\u00fcgbar.'],
    ]) {
      detail = () => answer;
      await w.w('.ticket-list button.ticket').first().click();
      await w.w('.panel-content > p.error').filter({ hasText: text }).waitFor();
      assert.equal(await w.w('.panel-content > a').getAttribute('href'), suite.preview.reviewUrl);
      await w.tickets.click();
      await w.tickets.click();
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a ticket of another page opens there; the fragment is taken off the address', { timeout: 120_000 }, async () => {
  suite.preview.answer((input) => {
    if (input.action === 'list') return { json: { tickets: TICKETS } };
    if (input.action === 'detail' && input.id === C) {
      return { json: detailAnswer({ context: { path: '/other.html', viewportWidth: 1280, viewportHeight: 800, browser: 'x' } }) };
    }
    return { refuse: 404, message: 'nope' };
  });
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/'));
  try {
    const w = widget(page);
    await page.evaluate(() => history.replaceState({ kept: 1 }, ''));
    await w.tickets.click();
    await w.w('.ticket-list button.ticket').nth(2).click();
    await page.waitForURL((u) => u.pathname === '/other.html');
    await w.w('.panel-content .summary').waitFor();
    assert.equal(page.url(), suite.preview.url('/other.html'));
    assert.equal(await w.title.textContent(), 'Feedback-Ticket');
    assert.deepEqual(suite.preview.requests.filter((r) => r.action === 'detail'), [{ action: 'detail', id: C }, { action: 'detail', id: C }]);
    assert.equal(await w.notice.textContent(), '');

    // A fragment that is not exactly a ticket id is left alone.
    await page.goto(suite.preview.url('/index.html#kolvi-ticket=not-an-id'));
    await w.main.waitFor();
    assert.equal(page.url(), suite.preview.url('/index.html#kolvi-ticket=not-an-id'));
    assert.equal(await w.panel.isVisible(), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The detail is drawn again in the other language while a reply is on its way: the reply in the
// field stays, a failure is shown beside it, and a success is announced and reloads the ticket,
// so that nobody posts the same reply twice for want of a sign.
test('a reply on its way across a language switch: text kept, outcome shown', { timeout: 120_000 }, async () => {
  let held = null;
  suite.preview.answer(async (input) => {
    if (input.action === 'list') return { json: { tickets: TICKETS } };
    if (input.action === 'detail') return { json: detailAnswer() };
    if (input.action === 'reply') return held.promise;
    return { json: {} };
  });
  const { page, context, errors } = await openPage(suite.browser, suite.preview.url('/'));
  try {
    const w = widget(page);
    await w.tickets.click();
    await w.w('.ticket-list button.ticket').first().click();
    await w.w('.panel-content .summary').waitFor();
    await w.w('details.reply-disclosure > summary').click();
    const area = w.w('details textarea');
    for (const [outcome, shown] of [[{ refuse: 409, message: 'This ticket is closed.' }, 'details p.error'], [{ json: { ok: true } }, null]]) {
      held = deferred();
      await area.fill('On its way');
      await w.w('details button[type=submit]').click();
      await suite.preview.waitFor((r) => r.action === 'reply' && suite.preview.requests.filter((x) => x.action === 'reply').length === (shown ? 1 : 2));
      await w.lang.click();
      await w.w('details button[type=submit]:disabled').waitFor();
      assert.equal(await area.inputValue(), 'On its way');
      held.release(outcome);
      if (shown) {
        await w.w(shown).filter({ hasText: 'This ticket is closed.' }).waitFor();
        assert.equal(await area.inputValue(), 'On its way');
        await w.w('details button[type=submit]:enabled').waitFor();
      } else {
        await w.notice.filter({ hasText: /^(Reply posted\.|Antwort gesendet\.)$/ }).waitFor();
        assert.equal(await area.inputValue(), '');
      }
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
