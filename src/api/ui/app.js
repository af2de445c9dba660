// The browser application: for now it only learns whether this browser is
// paired, pairs it with the one-time code, and locks it again. It speaks
// only to its own origin, under /ui/api, and lives within the page's content
// security policy: no inline script or style.
"use strict";

const api = "/ui/api";
const state = { csrf: null };

function element(id) {
  return document.getElementById(id);
}

function setStatus(dot, label) {
  element("health-dot").className = "dot " + dot;
  element("health-label").textContent = label;
}

async function call(method, path, body) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && state.csrf) headers["X-CSRF-Token"] = state.csrf;
  const response = await fetch(api + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
    cache: "no-store",
  });
  if (!response.ok) throw new Error("The node returned HTTP " + response.status + ".");
  const text = await response.text();
  return text ? JSON.parse(text) : null;
}

function showPairing(message) {
  element("logout").hidden = true;
  setStatus("neutral", "Pair this browser");
  const content = element("content");
  content.replaceChildren();
  const card = document.createElement("form");
  card.className = "card section";
  const heading = document.createElement("h1");
  heading.textContent = "Connect this browser";
  const label = document.createElement("label");
  label.textContent = "One-time pairing code";
  const input = document.createElement("input");
  input.type = "password";
  input.name = "code";
  input.required = true;
  input.autocomplete = "one-time-code";
  label.append(input);
  const button = document.createElement("button");
  button.className = "button primary";
  button.type = "submit";
  button.textContent = "Pair browser";
  card.append(heading, label);
  if (message) {
    const error = document.createElement("p");
    error.className = "failure";
    error.textContent = message;
    card.append(error);
  }
  card.append(button);
  card.addEventListener("submit", async (event) => {
    event.preventDefault();
    try {
      const session = await call("POST", "/session", { code: input.value.trim() });
      state.csrf = session.csrf_token;
      showPaired();
    } catch (error) {
      showPairing(error.message);
    }
  });
  content.append(card);
}

function showPaired() {
  element("logout").hidden = false;
  setStatus("good", "Paired");
  const content = element("content");
  content.replaceChildren();
  const card = document.createElement("div");
  card.className = "card empty";
  card.textContent = "This browser is paired.";
  content.append(card);
}

async function start() {
  element("logout").addEventListener("click", async () => {
    try {
      await call("POST", "/session/logout");
      state.csrf = null;
      showPairing("This browser is locked. Restart the daemon to generate a fresh pairing code.");
    } catch (error) {
      setStatus("bad", error.message);
    }
  });
  try {
    const session = await call("GET", "/session");
    if (!session.authenticated) {
      showPairing();
      return;
    }
    state.csrf = session.csrf_token;
    showPaired();
  } catch (error) {
    setStatus("bad", "Connection interrupted");
  }
}

document.addEventListener("DOMContentLoaded", start);
