// The feedback widget; served at /__kolvi/widget.js and loaded by the tag the
// gateway appends to every injected page. Plain DOM, no library, ASCII only.
(() => {
  'use strict';

  const script = document.currentScript;
  const reviewUrl = script ? script.getAttribute('data-review') || '' : '';
  if (!reviewUrl || !document.body || document.getElementById('kolvi-feedback')) return;

  const ENDPOINT = '/__kolvi/review';
  const LANG_KEY = 'kolvi-widget-lang';
  const MAX_BODY = 4000;
  const MAX_IMAGE = 5 * 1024 * 1024;
  const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
  const RECEIPT_MS = 5500;
  const TICKET_HASH = /^#kolvi-ticket=([0-9a-fA-F-]{36})$/;

  const PRIVATE = 'input, textarea, select, option, [contenteditable], [data-kolvi-private]';
  const HEADING = 'h1,h2,h3,h4,h5,h6,[role="heading"]';
  const TARGETABLE = 'button,a[href],summary,img,' + HEADING +
    ',[role="button"],[role="link"],[role="tab"],[role="img"],[role="menuitem"]';
  const REGION = 'section,article,main,[role="region"]';
  const ROLES = ['link', 'button', 'img', 'heading', 'tab', 'menuitem'];
  const STATUSES = ['open', 'in_progress', 'ready', 'approved'];
  const MAX_TARGETS = 600;
  const LATE_ELEMENT_MS = 5000;

  const TEXT = {
    de: {
      status: { open: 'Offen', in_progress: 'In Arbeit', ready: 'Zur Freigabe', approved: 'Freigegeben' },
      notes: {
        missing_element: 'Das Element wurde nicht mehr gefunden. Urspr\u00fcngliche Pin-Position wird angezeigt.',
        original_position: 'Urspr\u00fcngliche Pin-Position wird angezeigt.',
        not_placed: 'Der urspr\u00fcngliche Pin konnte in dieser Ansicht nicht platziert werden.',
      },
      panelAria: 'Website-Feedback',
      feedback: 'Feedback',
      closeAria: 'Feedback schlie\u00dfen',
      leaveFeedback: 'Feedback geben',
      placePinEsc: 'Pin setzen \u00b7 Esc zum Abbrechen',
      commentPage: 'Seite kommentieren',
      feedbackTickets: 'Feedback-Tickets',
      feedbackSent: 'Feedback gesendet',
      ticketHistory: 'Ticket-Verlauf',
      newFeedback: 'Neues Feedback',
      movePin: 'Pin verschieben',
      placePin: 'Pin setzen',
      pinPlaced: 'Pin platziert',
      pageComment: 'Seitenkommentar',
      changeLabel: 'Was soll ge\u00e4ndert werden?',
      sendFeedback: 'Feedback senden',
      sending: 'Wird gesendet\u2026',
      saveError: 'Das Feedback konnte nicht gespeichert werden.',
      unavailableError: 'Feedback ist nicht verf\u00fcgbar. Versuche es erneut oder \u00f6ffne den Verlauf.',
      allFeedback: 'Alle Tickets',
      loadingFeedback: 'Feedback wird geladen\u2026',
      readyForReview: 'Zur Freigabe',
      noReadyFixes: 'Keine \u00c4nderungen zur Freigabe bereit.',
      noFeedbackYet: 'Noch kein Feedback vorhanden.',
      unavailable: 'Feedback ist derzeit nicht verf\u00fcgbar.',
      feedbackTicket: 'Feedback-Ticket',
      loadingTicket: 'Ticket wird geladen\u2026',
      yourReply: 'Deine Antwort',
      postReply: 'Antwort senden',
      replyPosted: 'Antwort gesendet.',
      reply: 'Antworten',
      reviewSignOff: 'Freigabe pr\u00fcfen \u2197',
      ticketUnavailable: 'Das Ticket ist nicht verf\u00fcgbar.',
      switchLangAria: 'Sprache auf Englisch wechseln',
      otherLangLabel: 'EN',
      screenshotLabel: 'Screenshot anh\u00e4ngen (optional)',
      screenshotTooLarge: 'Bild zu gro\u00df (max. 5 MB) oder ung\u00fcltiges Format (PNG/JPG/WebP).',
      removeScreenshot: 'Entfernen',
      attachmentsNote: (n) => n + ' ' + (n === 1 ? 'Screenshot angeh\u00e4ngt' : 'Screenshots angeh\u00e4ngt'),
    },
    en: {
      status: { open: 'Open', in_progress: 'In progress', ready: 'Ready for review', approved: 'Approved' },
      notes: {
        missing_element: 'The element could not be found. Showing the original pin position.',
        original_position: 'Showing the original pin position.',
        not_placed: 'The original pin could not be placed on this view.',
      },
      panelAria: 'Website feedback',
      feedback: 'Feedback',
      closeAria: 'Close feedback',
      leaveFeedback: 'Leave feedback',
      placePinEsc: 'Place a pin \u00b7 Esc to cancel',
      commentPage: 'Comment on this page',
      feedbackTickets: 'Feedback tickets',
      feedbackSent: 'Feedback sent',
      ticketHistory: 'Ticket history',
      newFeedback: 'New feedback',
      movePin: 'Move pin',
      placePin: 'Place a pin',
      pinPlaced: 'Pin placed',
      pageComment: 'Page comment',
      changeLabel: 'What would you like changed?',
      sendFeedback: 'Send feedback',
      sending: 'Sending\u2026',
      saveError: 'The feedback could not be saved.',
      unavailableError: 'Feedback is unavailable. Try again or open ticket history.',
      allFeedback: 'All feedback',
      loadingFeedback: 'Loading feedback\u2026',
      readyForReview: 'Ready for review',
      noReadyFixes: 'No fixes ready for review.',
      noFeedbackYet: 'No feedback yet.',
      unavailable: 'Feedback is unavailable.',
      feedbackTicket: 'Feedback ticket',
      loadingTicket: 'Loading ticket\u2026',
      yourReply: 'Your reply',
      postReply: 'Post reply',
      replyPosted: 'Reply posted.',
      reply: 'Reply',
      reviewSignOff: 'Review sign-off \u2197',
      ticketUnavailable: 'The ticket is unavailable.',
      switchLangAria: 'Switch language to German',
      otherLangLabel: 'DE',
      screenshotLabel: 'Attach screenshot (optional)',
      screenshotTooLarge: 'Image too large (max 5 MB) or unsupported format (PNG/JPG/WebP).',
      removeScreenshot: 'Remove',
      attachmentsNote: (n) => n + ' ' + (n === 1 ? 'screenshot attached' : 'screenshots attached'),
    },
  };

  // ---- small helpers -------------------------------------------------------

  // Cuts to at most n UTF-16 units without splitting a surrogate pair: half a
  // pair becomes a lone escape in JSON, which the gateway's parser refuses.
  function cut(s, n) {
    if (s.length > n) {
      const c = s.charCodeAt(n - 1);
      s = s.slice(0, c >= 0xd800 && c <= 0xdbff ? n - 1 : n);
    }
    return typeof s.toWellFormed === 'function' ? s.toWellFormed() : s;
  }

  function num(v, lo, hi) {
    const r = Math.round(v);
    return Number.isFinite(r) ? Math.min(hi, Math.max(lo, r)) : Math.max(lo, Math.min(hi, 0));
  }

  // crypto.randomUUID exists only in secure contexts; a preview served over
  // plain http on a LAN address must still get a version-4 id.
  function uuid() {
    if (window.crypto && typeof crypto.randomUUID === 'function') {
      try { return crypto.randomUUID(); } catch (e) { /* fall through */ }
    }
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function el(tag, props, children) {
    const e = document.createElement(tag);
    if (props) {
      for (const k of Object.keys(props)) {
        const v = props[k];
        if (v === undefined || v === null || v === false) continue;
        if (k === 'text') e.textContent = v;
        else if (k === 'class') e.className = v;
        else if (k === 'on') for (const ev of Object.keys(v)) e.addEventListener(ev, v[ev]);
        else if (k in e && typeof v !== 'string') e[k] = v;
        else e.setAttribute(k, v === true ? '' : v);
      }
    }
    if (children) for (const c of children) if (c) e.append(c);
    return e;
  }

  function link(text, href, cls) {
    return el('a', { text, href, class: cls, target: '_blank', rel: 'noopener noreferrer' });
  }

  function str(v) { return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v); }

  // ---- page context ----------------------------------------------------------

  function normalize(s) {
    const t = cut(str(s).replace(/\s+/g, ' ').trim(), 250);
    return t || null;
  }

  // Apps built of web components keep their markup in open shadow roots: an element's
  // surroundings go on past its root, through the root's host.
  function closestAcross(e, sel) {
    for (let cur = e; cur;) {
      const hit = cur.closest(sel);
      if (hit) return hit;
      const root = cur.getRootNode();
      cur = root instanceof ShadowRoot ? root.host : null;
    }
    return null;
  }

  function isPrivate(e) {
    return !!(closestAcross(e, PRIVATE) || closestAcross(e, '[aria-hidden="true"]'));
  }

  // Every match of a selector in the document and in its open shadow roots (the widget's own
  // left out); null when the browser rejects the selector.
  function queryAcross(sel) {
    const hits = [];
    const visit = (root) => {
      hits.push(...root.querySelectorAll(sel));
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.shadowRoot && n !== host) visit(n.shadowRoot);
      }
    };
    try { visit(document); } catch (e) { return null; }
    return hits;
  }

  function elementText(e) {
    if (isPrivate(e)) return null;
    const label = e.getAttribute('aria-label');
    if (label) return normalize(label);
    if (e.localName === 'img') return e.hasAttribute('alt') ? normalize(e.getAttribute('alt')) : null;
    if (e.querySelector(PRIVATE + ', script, style')) return null;
    return normalize(e instanceof HTMLElement ? e.innerText : e.textContent);
  }

  function roleOf(e) {
    const r = e.getAttribute('role');
    if (r && ROLES.includes(r)) return r;
    if (e.matches(HEADING)) return 'heading';
    if (e.localName === 'a') return 'link';
    if (e.localName === 'summary') return 'button';
    return e.localName;
  }

  function selectorPath(e) {
    const parts = [];
    for (let cur = e, i = 0; cur && i < 8; cur = cur.parentElement, i++) {
      if (cur.id) { parts.unshift('#' + CSS.escape(cur.id)); break; }
      // At the top of a shadow root the root stands for the parent: the path is the root's own.
      const parent = cur.parentElement || (cur.parentNode instanceof ShadowRoot ? cur.parentNode : null);
      let part = cur.localName;
      if (parent) {
        const same = Array.from(parent.children).filter((c) => c.localName === cur.localName);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(cur) + 1) + ')';
      }
      parts.unshift(part);
    }
    return cut(parts.join(' > '), 500);
  }

  function capture(point, target) {
    const ctx = {
      path: cut(location.pathname, 1000),
      viewportWidth: num(innerWidth, 0, 20000),
      viewportHeight: num(innerHeight, 0, 20000),
      browser: cut(navigator.userAgent, 500),
    };
    if (!point) return ctx;
    const pin = {
      viewportX: num(point.x, 0, 20000),
      viewportY: num(point.y, 0, 20000),
      pageX: num(point.x + scrollX, -10000000, 10000000),
      pageY: num(point.y + scrollY, 0, 10000000),
    };
    const done = (heading) => {
      if (heading) ctx.nearbyHeading = heading;
      ctx.pin = pin;
      return ctx;
    };
    if (!target || isPrivate(target)) return done(null);
    const region = closestAcross(target, REGION);
    const h = region && region.querySelector(HEADING);
    const heading = h ? elementText(h) : null;
    const t = closestAcross(target, TARGETABLE);
    if (!t || isPrivate(t)) return done(heading);
    const box = t.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0) || point.x < box.left || point.x > box.right ||
        point.y < box.top || point.y > box.bottom) return done(heading);
    pin.elementOffset = { x: (point.x - box.left) / box.width, y: (point.y - box.top) / box.height };
    done(heading);
    ctx.selector = selectorPath(t);
    ctx.role = roleOf(t);
    ctx.tag = cut(t.localName, 48);
    const text = elementText(t);
    if (text) ctx.text = text;
    ctx.x = num(box.left, -100000, 100000);
    ctx.y = num(box.top, -100000, 100000);
    ctx.width = num(box.width, 0, 100000);
    ctx.height = num(box.height, 0, 100000);
    return ctx;
  }

  function pageMarker(ctx, stored) {
    const p = ctx && ctx.pin;
    if (!p || typeof p !== 'object') return null;
    return { x: Number(p.pageX) || 0, y: Number(p.pageY) || 0, stored, path: location.pathname };
  }

  // A marker belongs to the page it was made on: a single-page app that moves to another path
  // (pushState) shows none of it there.
  function screenPosition(m) {
    if (!m || m.path !== location.pathname) return null;
    if (!m.element) return { x: m.x - scrollX, y: m.y - scrollY };
    if (!m.element.isConnected) return null;
    const box = m.element.getBoundingClientRect();
    if (!box.width || !box.height) return null;
    return { x: box.left + box.width * m.ox, y: box.top + box.height * m.oy };
  }

  function isCandidate(e, ctx) {
    if (isPrivate(e) || getComputedStyle(e).visibility !== 'visible') return false;
    const box = e.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    if (ctx.tag != null && e.localName !== ctx.tag) return false;
    if (ctx.role != null && roleOf(e) !== ctx.role) return false;
    return true;
  }

  function folded(e) {
    const t = elementText(e);
    return t === null ? null : t.toLowerCase();
  }

  function refind(ctx) {
    const wanted = typeof ctx.text === 'string' ? normalize(ctx.text) : null;
    const want = wanted === null ? null : wanted.toLowerCase();
    if (typeof ctx.selector === 'string' && ctx.selector) {
      const found = queryAcross(ctx.selector) || [];
      if (found.length === 1) {
        const e = found[0];
        if (isCandidate(e, ctx) &&
            ((e.id && ctx.selector === '#' + CSS.escape(e.id)) || (want !== null && folded(e) === want))) return e;
      }
    }
    if (want === null || ctx.role == null) return null;
    const all = queryAcross(TARGETABLE);
    if (all.length > MAX_TARGETS) return null;
    const hits = all.filter((e) => isCandidate(e, ctx) && folded(e) === want);
    return hits.length === 1 ? hits[0] : null;
  }

  function elementMarker(found, ctx) {
    found.scrollIntoView({ block: 'center', inline: 'nearest' });
    const off = ctx.pin && ctx.pin.elementOffset;
    const ox = off && Number.isFinite(off.x) ? off.x : 0.5;
    const oy = off && Number.isFinite(off.y) ? off.y : 0.5;
    return { element: found, ox, oy, path: location.pathname };
  }

  function placeStored(ctx) {
    if (!ctx || typeof ctx !== 'object') return { marker: null, note: null };
    const found = refind(ctx);
    if (found) return { marker: elementMarker(found, ctx), note: null };
    const hasPin = !!(ctx.pin && typeof ctx.pin === 'object');
    if (hasPin && ctx.viewportWidth === innerWidth && ctx.viewportHeight === innerHeight) {
      const m = pageMarker(ctx, true);
      window.scrollTo({ left: m.x - innerWidth / 2, top: m.y - innerHeight / 2, behavior: 'instant' });
      const p = screenPosition(m);
      if (p.x >= 0 && p.y >= 0 && p.x <= innerWidth && p.y <= innerHeight) {
        return { marker: m, note: ctx.selector ? 'missing_element' : 'original_position' };
      }
    }
    return { marker: null, note: hasPin || ctx.selector ? 'not_placed' : null };
  }

  // ---- state -------------------------------------------------------------------

  let lang = 'de';
  try { if (localStorage.getItem(LANG_KEY) === 'en') lang = 'en'; } catch (e) { /* stays German */ }

  let aiming = false;
  let aimPoint = null;
  let marker = null;
  let composer = null;      // { submission, context, body, sending, attachment }
  let detailId = null;
  let listReady = false;
  let generation = 0;
  let receiptTimer = 0;
  let frame = 0;
  let view = null;          // 'composer' | 'list' | 'detail' while the panel is shown
  let titleKey = 'feedback';
  let form = null;          // the rendered form of the current view

  const t = (k) => TEXT[lang][k];

  // ---- markup --------------------------------------------------------------------

  const host = el('div', { id: 'kolvi-feedback' });
  const root = host.attachShadow({ mode: 'open' });
  const pin = el('div', { class: 'pin', 'aria-hidden': 'true', hidden: true });
  const title = el('h2');
  const langBtn = el('button', { type: 'button', class: 'lang-btn', on: { click: switchLanguage } });
  const closeBtn = el('button', { type: 'button', class: 'icon', text: '\u00d7', on: { click: () => { closePanel(); ticketsBtn.focus(); } } });
  const notice = el('p', { class: 'notice', role: 'status' });
  const content = el('div', { class: 'panel-content' });
  const panel = el('section', { class: 'panel', id: 'kolvi-feedback-panel', hidden: true }, [
    el('div', { class: 'panel-header' }, [title, el('div', { class: 'header-actions' }, [langBtn, closeBtn])]),
    notice,
    content,
  ]);
  const receipt = el('p', { class: 'receipt', role: 'status' });
  const mainBtn = el('button', { type: 'button', class: 'primary', on: { click: () => (aiming ? endAim() : startAim()) } });
  const pageBtn = el('button', { type: 'button', hidden: true, on: { click: () => openComposer(capture(null, null)) } });
  const ticketsBtn = el('button', {
    type: 'button', 'aria-controls': 'kolvi-feedback-panel',
    on: { click: () => (panel.hidden ? openList(false) : closePanel()) },
  });
  const toolbar = el('div', { class: 'toolbar' }, [
    el('span', { class: 'widget-mark', 'aria-hidden': 'true' }), mainBtn, pageBtn, ticketsBtn,
  ]);
  root.append(el('style', { text: CSS_TEXT() }), pin, panel, receipt, toolbar);

  // ---- requests ----------------------------------------------------------------

  async function request(body, fallbackKey) {
    let res;
    try {
      res = await fetch(ENDPOINT, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    } catch (e) {
      throw new Error((e && e.message) || t(fallbackKey));
    }
    let data = null;
    let parsed = false;
    try { data = await res.json(); parsed = true; } catch (e) { /* not JSON */ }
    if (res.ok && parsed && data !== null) return data;
    const msg = data && typeof data === 'object' && typeof data.message === 'string' ? data.message : '';
    throw new Error(msg || t(fallbackKey));
  }

  // ---- labels, pin and panel placement -----------------------------------------------

  function relabel() {
    mainBtn.textContent = aiming ? t('placePinEsc') : t('leaveFeedback');
    mainBtn.setAttribute('aria-pressed', aiming ? 'true' : 'false');
    mainBtn.hidden = view === 'composer';
    pageBtn.textContent = t('commentPage');
    pageBtn.hidden = !aiming;
    ticketsBtn.textContent = t('feedbackTickets');
    ticketsBtn.setAttribute('aria-expanded', panel.hidden ? 'false' : 'true');
    panel.setAttribute('aria-label', t('panelAria'));
    closeBtn.setAttribute('aria-label', t('closeAria'));
    langBtn.textContent = t('otherLangLabel');
    langBtn.title = t('switchLangAria');
    title.textContent = t(titleKey);
    if (receiptTimer) receipt.textContent = t('feedbackSent');
  }

  // A pin on an element follows it when the page moves it without a scroll or resize (content
  // loading above it, an accordion, an animation): its box is looked at once a frame, and the
  // pin placed again when it moved.
  let follow = 0;
  let placedAt = null;
  function followElement() {
    follow = 0;
    if (aiming || !marker || !marker.element) return;
    const p = screenPosition(marker);
    if (p ? !placedAt || p.x !== placedAt.x || p.y !== placedAt.y : placedAt) place();
    else follow = requestAnimationFrame(followElement);
  }

  // A page's CSS zoom on html or body would scale the widget too and put the pin off the point
  // (pointer and boxes are in viewport pixels): the host takes the inverse zoom.
  let unzoomed = 1;
  function unzoom() {
    const z = host.parentElement && host.parentElement.currentCSSZoom;
    const inverse = typeof z === 'number' && z > 0 && Number.isFinite(z) ? 1 / z : 1;
    if (inverse === unzoomed) return;
    unzoomed = inverse;
    host.style.setProperty('--kolvi-unzoom', String(inverse));
  }

  function place() {
    unzoom();
    const p = aiming ? aimPoint : screenPosition(marker);
    placedAt = p;
    if (!follow && !aiming && marker && marker.element) follow = requestAnimationFrame(followElement);
    pin.dataset.state = aiming ? 'aim' : marker && !marker.element && marker.stored ? 'original' : 'placed';
    if (!p || p.x < 0 || p.y < 0 || p.x > innerWidth || p.y > innerHeight) {
      pin.hidden = true;
      delete panel.dataset.side;
      delete panel.dataset.vertical;
      panel.style.removeProperty('--pin-space');
      return;
    }
    pin.hidden = false;
    pin.style.left = p.x + 'px';
    pin.style.top = p.y + 'px';
    panel.dataset.side = p.x > innerWidth - 405 && p.x > innerWidth / 2 ? 'left' : 'right';
    const above = p.y > innerHeight / 2;
    panel.dataset.vertical = above ? 'above' : 'below';
    panel.style.setProperty('--pin-space', (above ? p.y - 18 : innerHeight - p.y - 83) + 'px');
  }

  function reposition() {
    if (frame || !(aiming || marker)) return;
    frame = requestAnimationFrame(() => { frame = 0; place(); });
  }

  function clearReceipt() {
    if (receiptTimer) clearTimeout(receiptTimer);
    receiptTimer = 0;
    receipt.textContent = '';
  }

  // ---- views ---------------------------------------------------------------------

  function openView(key, ticketId, kind) {
    clearReceipt();
    detailId = ticketId;
    aiming = false;
    aimPoint = null;
    titleKey = key;
    view = kind;
    form = null;
    notice.textContent = '';
    content.replaceChildren();
    panel.hidden = false;
    relabel();
    place();
    return ++generation;
  }

  function closePanel() {
    clearReceipt();
    generation++;
    detailId = null;
    replyDraft = null;
    panel.hidden = true;
    content.replaceChildren();
    notice.textContent = '';
    view = null;
    form = null;
    aiming = false;
    marker = null;
    aimPoint = null;
    composer = null;
    relabel();
    place();
  }

  function startAim() {
    if (composer && composer.sending) return;
    clearReceipt();
    generation++;
    detailId = null;
    panel.hidden = true;
    view = null;
    form = null;
    marker = null;
    aimPoint = null;
    aiming = true;
    relabel();
    place();
    mainBtn.focus();
  }

  function endAim() {
    if (composer) { openComposer(composer.context); return; }
    closePanel();
    mainBtn.focus();
  }

  // A text form of the composer or the reply disclosure; setBusy keeps a send
  // in flight visible on whichever copy of the form is on screen.
  function textForm(labelKey, submitKey, value, onInput, extra, onSubmit) {
    const area = el('textarea', { required: true, maxLength: MAX_BODY, rows: 3, dir: 'auto' });
    area.value = value;
    if (onInput) area.addEventListener('input', () => onInput(area.value));
    const error = el('p', { class: 'error', role: 'alert' });
    const submit = el('button', { type: 'submit', class: 'primary', text: t(submitKey) });
    const f = el('form', { class: 'editor', novalidate: true }, [
      el('label', null, [el('span', { text: t(labelKey) }), area]), error, extra, submit,
    ]);
    const self = {
      f, area, error, submit,
      setBusy(busy) {
        submit.disabled = busy;
        submit.textContent = t(busy ? 'sending' : submitKey);
        area.readOnly = busy;
      },
    };
    f.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const text = area.value.trim();
      if (!text || submit.disabled) return;
      onSubmit(text, self);
    });
    return self;
  }

  function openComposer(context) {
    if (!composer) composer = { submission: uuid(), context, body: '', sending: false, attachment: null };
    composer.context = context;
    const st = composer;
    marker = pageMarker(context, false);
    const gen = openView('newFeedback', null, 'composer');
    const pinned = !!context.pin;
    const pinBtn = el('button', { type: 'button', class: 'quiet', text: t(pinned ? 'movePin' : 'placePin'), on: { click: startAim } });

    const fileInput = el('input', { type: 'file', accept: IMAGE_TYPES.join(',') });
    const fileName = el('span', { class: 'muted' });
    const removeBtn = el('button', { type: 'button', class: 'quiet', text: t('removeScreenshot') });
    const pickError = el('p', { class: 'error' });
    const showAttachment = () => {
      fileName.textContent = st.attachment ? st.attachment.filename : '';
      removeBtn.hidden = !st.attachment;
    };
    const forget = () => { st.attachment = null; fileInput.value = ''; showAttachment(); };
    fileInput.addEventListener('change', () => {
      pickError.textContent = '';
      const file = fileInput.files && fileInput.files[0];
      if (!file) { st.attachment = null; showAttachment(); return; }
      if (!IMAGE_TYPES.includes(file.type) || file.size === 0 || file.size > MAX_IMAGE) {
        pickError.textContent = t('screenshotTooLarge');
        forget();
        return;
      }
      const reader = new FileReader();
      reader.onload = () => {
        if (typeof reader.result !== 'string') return;
        st.attachment = { filename: file.name || 'screenshot.png', contentType: file.type, dataBase64: reader.result };
        if (form && form.owner === st) form.showAttachment();
      };
      reader.onerror = () => {
        st.attachment = null;
        if (form && form.owner === st) form.pickFailed();
      };
      reader.readAsDataURL(file);
    });
    removeBtn.addEventListener('click', forget);
    const picker = el('div', { class: 'attachment-picker' }, [
      el('label', { class: 'file-label' }, [el('span', { text: t('screenshotLabel') }), fileInput]),
      el('div', { class: 'actions' }, [fileName, removeBtn]),
      pickError,
    ]);
    showAttachment();

    const ui = textForm('changeLabel', 'sendFeedback', st.body, (v) => { st.body = v; }, picker, (text, self) => {
      if (st.sending) return;
      st.sending = true;
      self.setBusy(true);
      self.error.textContent = '';
      pinBtn.disabled = true;
      const input = { action: 'create', submission: st.submission, context: st.context, body: text };
      if (st.attachment) input.attachment = st.attachment;
      request(input, 'unavailableError').then(() => {
        st.sending = false;
        if (composer === st) composer = null;
        if (form && form.owner === st) {
          closePanel();
          mainBtn.focus({ preventScroll: true });
          receipt.textContent = t('feedbackSent');
          receiptTimer = setTimeout(clearReceipt, RECEIPT_MS);
        }
      }, (err) => {
        st.sending = false;
        if (form && form.owner === st) form.error.textContent = err.message || t('saveError');
      }).finally(() => {
        if (form && form.owner === st) { form.setBusy(false); form.pinBtn.disabled = false; }
      });
    });
    ui.owner = st;
    ui.pinBtn = pinBtn;
    ui.showAttachment = showAttachment;
    ui.pickFailed = () => { pickError.textContent = t('screenshotTooLarge'); forget(); };
    form = ui;
    if (st.sending) { ui.setBusy(true); pinBtn.disabled = true; }

    content.append(
      el('div', { class: 'target' }, [el('span', { text: t(pinned ? 'pinPlaced' : 'pageComment') }), pinBtn]),
      ui.f,
      el('button', { type: 'button', class: 'quiet', text: t('allFeedback'), on: { click: () => openList(false) } }),
    );
    if (gen === generation) ui.area.focus();
  }

  function statusLabel(status) {
    const s = str(status);
    const known = STATUSES.includes(s);
    return el('span', { class: known ? 'state ' + s : 'state', text: known ? TEXT[lang].status[s] : s });
  }

  function historyLink() { return link(t('ticketHistory'), reviewUrl, 'quiet'); }

  function failure(err, fallbackKey) {
    content.replaceChildren(el('p', { class: 'error', role: 'alert', text: (err && err.message) || t(fallbackKey) }), historyLink());
  }

  function openList(ready) {
    listReady = ready;
    composer = null;
    marker = null;
    const gen = openView('feedback', null, 'list');
    content.append(el('p', { class: 'muted', text: t('loadingFeedback') }));
    request({ action: 'list' }, 'unavailableError').then((data) => {
      if (gen !== generation) return;
      if (!data || !Array.isArray(data.tickets)) throw new Error('');
      const tickets = data.tickets.filter((x) => x && typeof x === 'object' && (!ready || x.status === 'ready'));
      const filter = (key, on) => el('button', {
        type: 'button', text: t(key), 'aria-pressed': on ? 'true' : 'false', on: { click: () => openList(key === 'readyForReview') },
      });
      const list = tickets.length
        ? el('div', { class: 'ticket-list' }, tickets.map((tk) => el('button', {
          type: 'button', class: 'ticket', on: { click: () => openDetail(str(tk.id), '', true) },
        }, [
          el('strong', { text: str(tk.body), dir: 'auto' }),
          statusLabel(tk.status),
          typeof tk.path === 'string' ? el('small', { text: tk.path }) : null,
        ])))
        : el('p', { class: 'muted', text: t(ready ? 'noReadyFixes' : 'noFeedbackYet') });
      content.replaceChildren(
        el('div', { class: 'filters' }, [filter('allFeedback', !ready), filter('readyForReview', ready)]),
        list,
        el('div', { class: 'actions' }, [
          el('button', { type: 'button', text: t('commentPage'), on: { click: () => openComposer(capture(null, null)) } }),
          historyLink(),
        ]),
      );
    }).catch((err) => {
      if (gen === generation) failure(err, 'unavailable');
    });
  }

  let replyInFlight = null;  // ticket id of a reply being posted
  // The reply being written, so that a detail shown again (in the other language, say) keeps it.
  let replyDraft = null;     // { id, body }

  function openDetail(id, noticeText, withPlacement, focusReply) {
    const gen = openView('feedbackTicket', id, 'detail');
    content.append(el('p', { class: 'muted', text: t('loadingTicket') }));
    request({ action: 'detail', id }, 'unavailableError').then((data) => {
      if (gen !== generation) return;
      const ticket = data && typeof data.ticket === 'object' && data.ticket ? data.ticket : null;
      if (!ticket) throw new Error('');
      notice.textContent = noticeText || '';
      const ctx = ticket.context && typeof ticket.context === 'object' ? ticket.context : null;
      if (withPlacement) {
        if (ctx && typeof ctx.path === 'string') {
          let target = null;
          try { target = new URL(ctx.path, location.origin); } catch (e) { target = null; }
          if (target && target.origin === location.origin && target.pathname !== location.pathname) {
            target.hash = 'kolvi-ticket=' + id;
            location.assign(target.href);
            return;
          }
        }
        const placed = placeStored(ctx);
        marker = placed.marker;
        place();
        if (placed.note) notice.textContent = TEXT[lang].notes[placed.note];
        if (ctx && ctx.selector && !(marker && marker.element)) awaitElement(ctx, gen, noticeText);
      }

      const ticketUrl = reviewUrl + '/tickets/' + id;
      const attachments = Array.isArray(data.attachments) ? data.attachments.length : 0;
      const status = str(ticket.status);
      const actions = el('div', { class: 'actions' });
      if (data.canApprove === true && (status === 'ready' || status === 'approved')) {
        const signOff = link(t('reviewSignOff'), ticketUrl + '?confirm=1', 'primary');
        signOff.addEventListener('click', () => {
          window.addEventListener('focus', () => {
            if (view === 'detail' && detailId === id) openDetail(id, '', false);
          }, { once: true });
        });
        actions.append(signOff);
      }
      actions.append(el('button', { type: 'button', class: 'quiet', text: t('allFeedback'), on: { click: () => openList(false) } }));

      const comments = Array.isArray(data.comments) ? data.comments : [];
      const disclosure = el('details', { class: 'reply-disclosure' });
      const summary = el('summary', { text: t('reply') });
      const draft = replyDraft && replyDraft.id === id ? replyDraft.body : '';
      const ui = textForm('yourReply', 'postReply', draft, (v) => { replyDraft = { id, body: v }; }, null, (text, self) => {
        if (replyInFlight === id) return;
        replyInFlight = id;
        self.setBusy(true);
        self.error.textContent = '';
        request({ action: 'reply', id, body: text }, 'unavailableError').then(() => {
          if (replyDraft && replyDraft.id === id) replyDraft = null;
          // Still this ticket's detail, even when drawn again since (a language switch).
          if (view === 'detail' && detailId === id) openDetail(id, t('replyPosted'), false, true);
        }, (err) => {
          if (form && form.replyTo === id) form.error.textContent = err.message || t('saveError');
        }).finally(() => {
          replyInFlight = null;
          if (form && form.replyTo === id) form.setBusy(false);
        });
      });
      ui.replyTo = id;
      form = ui;
      if (replyInFlight === id) ui.setBusy(true);
      if (draft || replyInFlight === id) disclosure.open = true;
      disclosure.append(summary, ui.f);
      disclosure.addEventListener('toggle', () => { if (disclosure.open) ui.area.focus(); });

      content.replaceChildren(
        el('div', { class: 'summary' }, [
          el('p', { text: str(ticket.body), dir: 'auto' }),
          statusLabel(ticket.status),
          attachments ? link(TEXT[lang].attachmentsNote(attachments), ticketUrl, 'quiet') : null,
        ]),
        actions,
        el('div', { class: 'conversation' }, comments.filter((c) => c && typeof c === 'object').map((c) => el('article', null, [
          el('strong', { text: str(c.label), dir: 'auto' }), el('p', { text: str(c.body), dir: 'auto' }),
        ]))),
        disclosure,
      );
      if (focusReply) summary.focus({ preventScroll: true });
    }).catch((err) => {
      if (gen === generation) failure(err, 'ticketUnavailable');
    });
  }

  // An app that renders once its own data arrives may not show the pinned element yet when the
  // ticket does: it is looked for again as the page changes, for a few seconds, and the pin and
  // notice follow when it turns up.
  function awaitElement(ctx, gen, noticeText) {
    let pending = 0;
    const stop = () => { watcher.disconnect(); clearTimeout(timer); if (pending) cancelAnimationFrame(pending); };
    const watcher = new MutationObserver(() => {
      if (pending) return;
      pending = requestAnimationFrame(() => {
        pending = 0;
        if (gen !== generation) return stop();
        const found = refind(ctx);
        if (!found) return;
        stop();
        marker = elementMarker(found, ctx);
        place();
        notice.textContent = noticeText || '';
      });
    });
    const timer = setTimeout(stop, LATE_ELEMENT_MS);
    watcher.observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
  }

  function switchLanguage() {
    lang = lang === 'de' ? 'en' : 'de';
    try { localStorage.setItem(LANG_KEY, lang); } catch (e) { /* not saved */ }
    relabel();
    if (panel.hidden) return;
    if (composer) openComposer(composer.context);
    else if (detailId) openDetail(detailId, '', false);
    else openList(listReady);
  }

  // ---- page listeners ------------------------------------------------------------------

  const inWidget = (ev) => ev.composedPath().includes(host);

  document.addEventListener('pointermove', (ev) => {
    if (!aiming) return;
    aimPoint = inWidget(ev) ? null : { x: ev.clientX, y: ev.clientY };
    reposition();
  }, true);

  // What was clicked: inside an open shadow root, the document sees only the root's host.
  const pageTarget = (ev) => ev.composedPath().find((n) => n instanceof Element) || ev.target;

  document.addEventListener('click', (ev) => {
    const target = aiming && pageTarget(ev);
    if (!aiming || inWidget(ev) || !(target instanceof Element)) return;
    ev.preventDefault();
    ev.stopImmediatePropagation();
    let point;
    if (ev.detail === 0) {
      const b = target.getBoundingClientRect();
      point = {
        x: Math.min(innerWidth, Math.max(0, b.left + b.width / 2)),
        y: Math.min(innerHeight, Math.max(0, b.top + b.height / 2)),
      };
    } else {
      point = { x: ev.clientX, y: ev.clientY };
    }
    openComposer(capture(point, target));
  }, true);

  // Menus, tabs and drag handles act on the press before any click: while aiming, the press
  // is the widget's as much as the click is, or pinning one would change the page under the pin.
  for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup']) {
    document.addEventListener(type, (ev) => {
      if (!aiming || inWidget(ev)) return;
      ev.stopImmediatePropagation();
      if (type === 'mousedown') ev.preventDefault();  // no focus move or text selection either
    }, true);
  }

  const onEscape = (ev) => {
    if (ev.key !== 'Escape') return;
    if (aiming) endAim();
    else if (!panel.hidden) { closePanel(); ticketsBtn.focus(); }
    else return;
    // The widget's Escape: not also a request to close the page's open dialog.
    ev.preventDefault();
  };
  document.addEventListener('keydown', onEscape);

  // What happens inside the widget is not the page's business, and the page would misread it:
  // outside the shadow root every event seems to come from the host, a plain div, so keyboard
  // shortcuts take the reviewer's typing for theirs, outside-press handlers close the menu or
  // dialog the reviewer wants to comment on, and focus traps pull the focus back out of the
  // composer. Such events stop at the host (after its own Escape handling).
  host.addEventListener('keydown', (ev) => { onEscape(ev); ev.stopPropagation(); });
  for (const type of ['keyup', 'keypress', 'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'dblclick',
    'touchstart', 'touchend', 'focusin', 'focusout']) {
    host.addEventListener(type, (ev) => ev.stopPropagation());
  }

  document.addEventListener('scroll', reposition, { capture: true, passive: true });
  window.addEventListener('resize', reposition);
  window.addEventListener('popstate', reposition);
  if (window.navigation && typeof navigation.addEventListener === 'function') navigation.addEventListener('currententrychange', reposition);

  // ---- start ----------------------------------------------------------------------------

  // The top layer: a transform, filter or contain on the page's html or body would otherwise
  // make them the box that the fixed toolbar, panel and pin are placed in, not the viewport.
  host.setAttribute('popover', 'manual');
  const raise = () => {
    try { if (typeof host.showPopover === 'function' && !host.matches(':popover-open')) host.showPopover(); } catch (e) { /* stays in the page's layers */ }
  };

  // The page's own dialogs and popovers enter the top layer above the widget, and a modal dialog
  // makes everything outside itself inert: the widget goes back on top, and into a modal dialog
  // while it is open, then home to the body once the dialog closes or goes. A page that keeps
  // pushing its own layer above wins after a while.
  const isModal = (d) => { try { return d.localName === 'dialog' && d.matches(':modal'); } catch (e) { return false; } };
  const topModal = () => [...document.querySelectorAll('dialog')].filter(isModal).pop();
  let parkedIn = null;
  let lifts = 0;
  let liftWindow = 0;
  function lift() {
    const now = Date.now();
    if (now - liftWindow > 1000) { liftWindow = now; lifts = 0; }
    if (++lifts <= 20) {
      try { if (host.matches(':popover-open')) host.hidePopover(); } catch (e) { /* shown again below */ }
    }
    raise();
    place();
  }
  function park(dialog) {
    const watching = !!parkedIn;
    parkedIn = dialog;
    dialog.append(host);
    if (!watching) requestAnimationFrame(watchPark);
  }
  function watchPark() {
    const d = parkedIn;
    if (!d) return;
    if (d.isConnected && isModal(d) && host.parentNode === d) { requestAnimationFrame(watchPark); return; }
    parkedIn = null;
    const modal = topModal();
    if (host.parentNode === d || !host.isConnected) {
      if (modal) park(modal);
      else if (document.body) document.body.append(host);
    }
    lift();
  }
  document.addEventListener('toggle', (ev) => {
    const t = ev.target;
    if (t === host || ev.newState !== 'open' || !(t instanceof Element) || !host.isConnected) return;
    // Only what went into the top layer: a details element opening toggles too.
    const modal = isModal(t);
    if (!modal && !t.matches(':popover-open')) return;
    if (modal) park(t);
    lift();
  }, true);

  // A page whose policy forbids inline styles blocks the style element; a constructed sheet
  // is not inline markup.
  const styleEl = root.querySelector('style');
  const adoptSheet = () => {
    if (styleEl.sheet || root.adoptedStyleSheets.length || typeof CSSStyleSheet !== 'function') return;
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(CSS_TEXT());
      root.adoptedStyleSheets = [sheet];
    } catch (e) { /* unstyled */ }
  };

  // Pages that empty or replace their body (an app mounted on it, a client-side render that
  // starts over, a navigation that swaps the body) would take the widget with them: it goes back
  // at the end of the new body, state kept. A page that keeps removing it wins after a while.
  let remounts = 0;
  let remountWindow = 0;
  const watched = new WeakSet();
  const keeper = new MutationObserver(() => {
    watch();
    if (host.isConnected || !document.body) return;
    const now = Date.now();
    if (now - remountWindow > 1000) { remountWindow = now; remounts = 0; }
    if (++remounts > 20) { keeper.disconnect(); return; }
    document.body.append(host);
    adoptSheet();
    raise();
    place();
  });
  function watch() {
    for (const n of [document, document.documentElement, document.body]) {
      if (n && !watched.has(n)) { watched.add(n); keeper.observe(n, { childList: true }); }
    }
  }

  document.body.append(host);
  adoptSheet();
  raise();
  watch();
  const openModal = topModal();
  if (openModal) { park(openModal); raise(); }
  relabel();
  place();
  const m = TICKET_HASH.exec(location.hash);
  if (m) {
    history.replaceState(history.state, '', location.pathname + location.search);
    openDetail(m[1], '', true);
  }

  // ---- style sheet ----------------------------------------------------------------------

  function CSS_TEXT() {
    return `
:host { all: initial !important; direction: ltr !important; display: block !important; position: fixed !important; z-index: 2147483647 !important;
  zoom: var(--kolvi-unzoom, 1) !important;
  color-scheme: dark; --edge: 14px; --edge-r: max(var(--edge), env(safe-area-inset-right, 0px));
  --edge-l: max(var(--edge), env(safe-area-inset-left, 0px)); --edge-b: max(var(--edge), env(safe-area-inset-bottom, 0px));
  --edge-t: max(var(--edge), env(safe-area-inset-top, 0px));
  --obsidian: #0b0d11; --ivory: #f4efe6; --volt: #e4ff38; --cobalt: #4ea8ff; --violet: #c084fc; --mint: #34d399;
  --gray: #8f98a8; --surface: rgba(20, 24, 33, 0.95); --surface-2: rgba(30, 35, 47, 0.96); --line: rgba(244, 239, 230, 0.12);
  --line-strong: rgba(244, 239, 230, 0.24); --error: #ff9a8d; }
/* The host is a popover: a page's own ::backdrop rule would lay a layer over all of the page. */
:host::backdrop { display: none !important; }
*, *::before, *::after { box-sizing: border-box; }
[hidden] { display: none !important; }
.toolbar, .panel, .receipt { font: 14px/1.55 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; color: var(--ivory); }
.toolbar { position: fixed; right: var(--edge-r); left: var(--edge-l); bottom: var(--edge-b); width: fit-content; margin-left: auto;
  display: flex; flex-wrap: wrap; align-items: center; justify-content: flex-end; gap: 6px; padding: 6px; border-radius: 28px;
  background: var(--surface); border: 1px solid var(--line-strong); box-shadow: 0 10px 30px rgba(0, 0, 0, 0.45); }
.widget-mark { width: 10px; height: 10px; margin: 0 6px; border-radius: 50%; background: var(--volt);
  box-shadow: 0 0 0 3px rgba(228, 255, 56, 0.2); flex: none; }
button, a { font: inherit; color: inherit; min-height: 44px; border-radius: 10px; cursor: pointer; }
button { border: 1px solid var(--line-strong); background: var(--surface-2); padding: 0 14px; }
a { display: inline-flex; align-items: center; padding: 0 12px; text-decoration: none; }
button:hover, a:hover { border-color: var(--ivory); }
button:focus-visible, a:focus-visible, summary:focus-visible, textarea:focus-visible, input:focus-visible {
  outline: 2px solid var(--volt); outline-offset: 3px; }
button:disabled { opacity: 0.64; cursor: wait; }
.toolbar button { border-radius: 999px; }
.toolbar button[aria-pressed="true"] { background: var(--volt); color: var(--obsidian); border-color: var(--volt);
  box-shadow: 0 0 0 3px rgba(228, 255, 56, 0.3); }
.primary { background: var(--volt); color: var(--obsidian); border: 1px solid var(--volt); font-weight: 600; }
.quiet { background: transparent; border: 1px solid var(--line); color: var(--ivory); }
a.quiet { border: 1px solid var(--line); }
.icon { width: 44px; padding: 0; font-size: 20px; line-height: 1; }
.lang-btn { padding: 0 10px; font-weight: 600; letter-spacing: 0.04em; }
.receipt { position: fixed; right: var(--edge-r); bottom: calc(var(--edge-b) + 64px); margin: 0; padding: 8px 16px;
  border-radius: 999px; background: var(--mint); color: var(--obsidian); font-weight: 600; pointer-events: none;
  animation: kolvi-rise 160ms ease-out; }
.receipt::before { content: "\\2713"; margin-right: 8px; }
.receipt:empty { display: none; }
.panel { position: fixed; right: var(--edge-r); bottom: calc(var(--edge-b) + 66px);
  width: min(380px, calc(100% - var(--edge-l) - var(--edge-r))); max-height: min(67dvh, 600px);
  display: flex; flex-direction: column; border-radius: 16px; background: var(--surface); border: 1px solid var(--line-strong);
  box-shadow: 0 18px 50px rgba(0, 0, 0, 0.5); overflow: hidden; animation: kolvi-fade 200ms ease-out;
  -webkit-backdrop-filter: blur(14px); backdrop-filter: blur(14px); }
.panel[data-side="left"] { right: auto; left: var(--edge-l); }
.panel-header { display: flex; align-items: center; justify-content: space-between; gap: 8px; padding: 8px 8px 8px 16px;
  border-bottom: 1px solid var(--line); }
.panel-header h2 { margin: 0; font-size: 16px; font-weight: 650; }
.header-actions { display: flex; gap: 6px; }
.notice { margin: 0; padding: 8px 16px; color: var(--gray); border-bottom: 1px solid var(--line); }
.notice:empty { display: none; }
.panel-content { flex: 1 1 auto; min-height: 0; overflow: auto; padding: 14px 16px 16px; display: flex; flex-direction: column; gap: 12px; }
.panel-content p { margin: 0; }
.target, .actions, .filters { display: flex; flex-wrap: wrap; align-items: center; gap: 8px; }
.target { justify-content: space-between; }
.editor { display: flex; flex-direction: column; gap: 10px; }
.editor label { display: flex; flex-direction: column; gap: 6px; }
textarea { font: inherit; color: var(--ivory); background: rgba(11, 13, 17, 0.6); border: 1px solid var(--line-strong);
  border-radius: 10px; padding: 10px 12px; resize: vertical; min-height: 80px; width: 100%; }
textarea[readonly] { opacity: 0.7; }
.file-label { font-size: 13px; color: var(--gray); }
.file-label input { color: var(--ivory); font: inherit; }
.file-label input::file-selector-button { font: inherit; color: var(--ivory); background: var(--surface-2); min-height: 44px;
  border: 1px solid var(--line-strong); border-radius: 10px; padding: 0 12px; margin-right: 10px; cursor: pointer; }
.muted { color: var(--gray); }
.error { color: var(--error); }
.error:empty { display: none; }
.filters button[aria-pressed="true"] { border-color: var(--volt); color: var(--volt); }
.ticket-list { display: flex; flex-direction: column; gap: 8px; }
.ticket { display: grid; grid-template-columns: 1fr auto; gap: 4px 10px; text-align: left; padding: 10px 12px; width: 100%; }
.ticket strong { font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.ticket small { grid-column: 1 / -1; color: var(--gray); }
.state { justify-self: end; align-self: start; padding: 1px 8px; border-radius: 999px; font-size: 12px; white-space: nowrap;
  border: 1px solid var(--line-strong); color: var(--ivory); }
.state.in_progress { color: var(--cobalt); border-color: var(--cobalt); }
.state.ready { color: var(--violet); border-color: var(--violet); }
.state.approved { color: var(--mint); border-color: var(--mint); }
.summary { display: flex; flex-direction: column; align-items: flex-start; gap: 8px; }
.conversation { display: flex; flex-direction: column; gap: 8px; }
.conversation article { padding: 10px 12px; border-radius: 10px; background: rgba(244, 239, 230, 0.04); border: 1px solid var(--line); }
.conversation strong { display: block; font-size: 12px; color: var(--gray); }
.reply-disclosure summary { min-height: 44px; display: flex; align-items: center; cursor: pointer; border-radius: 10px; padding: 0 4px; }
.pin { position: fixed; left: 0; top: 0; width: 18px; height: 18px; transform: translate(-50%, -50%); border-radius: 50%;
  background: var(--volt); border: 2px solid var(--obsidian); box-shadow: 0 0 0 2px rgba(244, 239, 230, 0.8); pointer-events: none; }
.pin[data-state="aim"] { width: 12px; height: 12px; }
.pin[data-state="original"] { background: var(--obsidian); border: 2px dashed var(--volt); }
.pin[data-state="placed"]::after { content: ""; position: absolute; inset: -8px; border-radius: 50%; border: 2px solid var(--volt);
  animation: kolvi-ring 230ms ease-out; }
@keyframes kolvi-fade { from { opacity: 0; transform: translateY(6px); } to { opacity: 1; transform: none; } }
@keyframes kolvi-rise { from { opacity: 0; transform: translateY(6px); } to { opacity: 1; transform: none; } }
@keyframes kolvi-ring { from { transform: scale(0.4); opacity: 0; } to { transform: scale(1); opacity: 1; } }
@media (prefers-reduced-motion: reduce) { *, *::before, *::after { animation: none !important; transition: none !important; } }
@media (max-width: 520px) {
  :host { --edge: 8px; }
  .panel { max-height: min(52dvh, max(120px, var(--pin-space, 100dvh))); }
  .panel[data-vertical="above"] { bottom: auto; top: var(--edge-t); }
  textarea { font-size: 16px; }
}
@media (max-width: 395px) { .toolbar:has(button[aria-pressed="true"]) .widget-mark { display: none; } }
`;
  }
})();
