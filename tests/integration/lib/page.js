'use strict';
// Reads the form and its submit buttons out of the form page, so that the
// tests press exactly the buttons the page ships with.

function attributes(tag) {
  const attrs = {};
  for (const m of tag.matchAll(/([a-zA-Z-]+)\s*=\s*"([^"]*)"/g)) attrs[m[1].toLowerCase()] = m[2];
  return attrs;
}

function parseFormPage(html) {
  const forms = [...html.matchAll(/<form\b[^>]*>/gi)].map((m) => attributes(m[0]));
  const buttons = [];
  for (const m of html.matchAll(/<(button|input)\b[^>]*>/gi)) {
    const a = attributes(m[0]);
    const type = (a.type || (m[1].toLowerCase() === 'button' ? 'submit' : 'text')).toLowerCase();
    if (type === 'submit' && a.name) buttons.push({ name: a.name, value: a.value || '' });
  }
  for (const b of buttons) {
    // What a browser submits for the pressed button, and nothing else.
    b.body = `${encodeURIComponent(b.name)}=${encodeURIComponent(b.value).replace(/%20/g, '+')}`;
    b.isStop = b.body.includes('STOP');
    b.selector = !b.isStop && /^S[0-9A-Za-z]$/.test(b.name) ? b.name[1] : undefined;
  }
  return {
    forms,
    sounds: buttons.filter((b) => b.selector !== undefined),
    stops: buttons.filter((b) => b.isStop),
    others: buttons.filter((b) => !b.isStop && b.selector === undefined),
  };
}

module.exports = { parseFormPage };
