// Client-side display language. Pages are delivered in Japanese; this script can show them in
// English using the dictionaries the service prepends as window.MIRVO_TRANSLATIONS = {ja, en}.
//
//   window.MIRVO_I18N.lang            current language, "ja" (default) or "en"
//   window.MIRVO_I18N.setLang(lang)   switch and remember the choice in this browser
//   window.MIRVO_I18N.t(text)         display form of one text (e.g. an API error detail)
//   window.MIRVO_I18N.apply(root)     translate a subtree now (nodes added later are handled
//                                     automatically through a MutationObserver)
//
// Text nodes and the title/placeholder/aria-label/alt attributes are translated. Elements marked
// translate="no" (user data: names, keys, URLs) and script/style/code content are left alone.
// Any element with data-mirvo-lang="en" or "ja" becomes a language switch.
(function () {
  "use strict";

  var STORAGE_KEY = "mirvo.lang";
  var LANGS = ["ja", "en"];
  var ATTRIBUTES = ["title", "placeholder", "aria-label", "alt"];
  var SKIPPED = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEXTAREA: 1, CODE: 1, PRE: 1, TEMPLATE: 1 };

  var dictionaries = window.MIRVO_TRANSLATIONS || {};
  var ja = dictionaries.ja || {};
  var en = dictionaries.en || {};

  function readStoredLang() {
    try {
      var v = window.localStorage.getItem(STORAGE_KEY);
      return LANGS.indexOf(v) >= 0 ? v : "ja";
    } catch (e) {
      return "ja"; // storage blocked (private mode, file://): stay with the default
    }
  }

  var lang = readStoredLang();

  // A dictionary of the form {exact: {...}, segments: {...}}: whole-string lookup first, then
  // every segment replaced in document order.
  function lookup(dict, text) {
    var exact = dict.exact || {};
    var result = Object.prototype.hasOwnProperty.call(exact, text) ? exact[text] : text;
    var segments = dict.segments || {};
    Object.keys(segments).forEach(function (from) {
      if (from && result.indexOf(from) >= 0) result = result.split(from).join(segments[from]);
    });
    return result;
  }

  // The display form of a core text (no surrounding white space) in the current language.
  function translateCore(text) {
    var japanese = lookup(ja, text); // the same step the service applies to pages and errors
    return lang === "en" ? lookup(en, japanese) : japanese;
  }

  function t(text) {
    if (text === null || text === undefined) return "";
    text = String(text);
    var m = /^(\s*)([\s\S]*?)(\s*)$/.exec(text);
    if (!m[2]) return text;
    return m[1] + translateCore(m[2]) + m[3];
  }

  // Per node: the source text and what this script last wrote, so that a change made by the page
  // itself is taken as the new source, and our own writes are not translated twice.
  var textState = new WeakMap();
  var attributeState = new WeakMap();

  function isSkipped(element) {
    for (var el = element; el && el.nodeType === 1; el = el.parentElement) {
      if (SKIPPED[el.tagName]) return true;
      if (el.getAttribute("translate") === "no") return true;
    }
    return false;
  }

  function translateTextNode(node) {
    if (!node.parentElement || isSkipped(node.parentElement)) return;
    var state = textState.get(node);
    if (!state || node.data !== state.written) {
      state = { source: node.data, written: null };
      textState.set(node, state);
    }
    var shown = t(state.source);
    state.written = shown;
    if (node.data !== shown) node.data = shown;
  }

  function translateAttributes(element) {
    if (isSkipped(element)) return;
    var states = attributeState.get(element);
    ATTRIBUTES.forEach(function (name) {
      if (!element.hasAttribute(name)) return;
      var value = element.getAttribute(name);
      if (!states) {
        states = {};
        attributeState.set(element, states);
      }
      var state = states[name];
      if (!state || value !== state.written) {
        state = { source: value, written: null };
        states[name] = state;
      }
      var shown = t(state.source);
      state.written = shown;
      if (value !== shown) element.setAttribute(name, shown);
    });
  }

  function apply(root) {
    root = root || document.documentElement;
    if (!root) return;
    if (root.nodeType === 3) return translateTextNode(root);
    if (root.nodeType !== 1 && root.nodeType !== 9 && root.nodeType !== 11) return;
    if (root.nodeType === 1) translateAttributes(root);
    var walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.nodeType === 3) translateTextNode(node);
      else translateAttributes(node);
    }
  }

  function setLang(next) {
    if (LANGS.indexOf(next) < 0) return;
    lang = next;
    try {
      window.localStorage.setItem(STORAGE_KEY, next);
    } catch (e) {
      /* the choice then lasts for this page only */
    }
    document.documentElement.setAttribute("lang", next);
    apply(document.documentElement);
    markSwitches();
    window.dispatchEvent(new CustomEvent("mirvo:langchange", { detail: { lang: next } }));
  }

  function markSwitches() {
    var switches = document.querySelectorAll("[data-mirvo-lang]");
    for (var i = 0; i < switches.length; i++) {
      var active = switches[i].getAttribute("data-mirvo-lang") === lang;
      switches[i].setAttribute("aria-pressed", active ? "true" : "false");
    }
  }

  document.addEventListener("click", function (event) {
    var target = event.target && event.target.closest ? event.target.closest("[data-mirvo-lang]") : null;
    if (target) {
      event.preventDefault();
      setLang(target.getAttribute("data-mirvo-lang"));
    }
  });

  var observer = new MutationObserver(function (records) {
    records.forEach(function (record) {
      if (record.type === "characterData") {
        translateTextNode(record.target);
      } else if (record.type === "attributes") {
        translateAttributes(record.target);
      } else {
        record.addedNodes.forEach(function (node) {
          apply(node);
        });
      }
    });
  });

  window.MIRVO_I18N = {
    get lang() {
      return lang;
    },
    setLang: setLang,
    t: t,
    apply: apply,
  };

  document.documentElement.setAttribute("lang", lang);
  apply(document.documentElement);
  markSwitches();
  observer.observe(document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ATTRIBUTES,
  });
})();
