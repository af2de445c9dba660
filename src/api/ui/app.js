// The browser application: pairs this browser with the one-time code, then
// lists Projects with their Workspaces and Deployments, creates and changes
// them, and tells the operator how to reach a Ready Workspace over SSH. It
// speaks only to its own origin, under /ui/api, and lives within the page's
// content security policy: views are HTML text with every value escaped, and
// there is no inline script or style.
"use strict";

const api = "/ui/api";
const state = {
  projects: [],
  project: null,
  workspaces: [],
  deployments: [],
  pending: null,
  timer: null,
  csrf: null,
  connection: {},
  connectionRequest: null,
  // The Project the operator chose last, set when it is chosen and before its
  // answers arrive: a refresh that was already on its way when the choice was
  // made loads the Project shown before, and its answer must not bring it back.
  selected: null,
  // The project lists asked for and the newest one drawn: a list asked for
  // earlier that arrives later is older than what the page shows.
  listsAsked: 0,
  listDrawn: 0,
  // The sessions that ended on this page: an answer to a request of an ended
  // session is dropped, so nothing of the node reappears behind the pairing form.
  sessionsEnded: 0,
};

const unreachable =
  "The browser could not reach the Calderix UI endpoint. Your request may have been accepted; use the replay option if this was a change.";
const statusMessages = {
  401: "Browser access is not paired or its session expired. Restart the daemon for a fresh pairing code.",
  403: "The browser request failed its local Host, Origin or CSRF check. Open the daemon’s printed local URL and refresh.",
};

class ApiError extends Error {
  constructor(status, body) {
    const error = body && typeof body === "object" && body.error && typeof body.error === "object" ? body.error : {};
    super(error.message || statusMessages[status] || "The node returned HTTP " + status + ".");
    this.status = status;
    this.code = error.code || "request_failed";
    this.requestId = error.request_id || null;
    this.retryable = error.retryable === true;
    this.field = error.field || null;
  }
}

function element(id) {
  return document.getElementById(id);
}

// Icons are inline SVG: the page may load no font, and a glyph the system's
// fonts lack would show as an empty box.
function plusIcon() {
  return (
    '<svg class="icon" viewBox="0 0 16 16" aria-hidden="true" focusable="false">' +
    '<path d="M8 3v10M3 8h10" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round"/></svg>'
  );
}

function escape(value) {
  if (value === undefined || value === null) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function uuid() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return hex.slice(0, 8) + "-" + hex.slice(8, 12) + "-" + hex.slice(12, 16) + "-" + hex.slice(16, 20) + "-" + hex.slice(20);
}

async function request(path, options = {}) {
  const headers = Object.assign({ Accept: "application/json" }, options.headers || {});
  if (options.body !== undefined) headers["Content-Type"] = "application/json";
  if (state.csrf && options.method && options.method !== "GET") headers["X-CSRF-Token"] = state.csrf;
  let response;
  let text;
  try {
    response = await fetch(api + path, {
      method: options.method || "GET",
      headers,
      body: options.body,
      credentials: "same-origin",
      cache: "no-store",
      redirect: "error",
    });
    text = await response.text();
  } catch (error) {
    throw new Error(unreachable);
  }
  let parsed = null;
  if (text) {
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      throw new Error("The Calderix UI returned an invalid response.");
    }
  }
  if (response.status < 200 || response.status > 299) {
    // A 401 while this page holds a session: the session expired or was
    // revoked, whatever the request was.
    if (response.status === 401 && state.csrf) endSession(sessionExpired);
    throw new ApiError(response.status, parsed);
  }
  return parsed;
}

function acceptedText(label, verb, answer, key) {
  let text = label + " " + verb;
  const id = answer && (answer.project_id || answer.workspace_id || answer.deployment_id);
  if (id) text += " · resource " + id;
  if (answer && answer.operation_id) text += " · operation " + answer.operation_id;
  return text + " · request key " + key + ".";
}

async function mutate(path, body, options = {}) {
  const method = options.method || "POST";
  const key = options.key || uuid();
  const label = options.label || "change";
  const headers = { "Idempotency-Key": key };
  if (options.generation !== undefined && options.generation !== null) {
    headers["If-Match"] = '"' + options.generation + '"';
  }
  const kept = { path, body: JSON.stringify(body), method, headers, label };
  const session = state.sessionsEnded;
  try {
    const answer = await request(path, { method, headers, body: kept.body });
    if (session === state.sessionsEnded) {
      state.pending = null;
      toast(acceptedText(label, "accepted", answer, key));
    }
    return answer;
  } catch (error) {
    if (!(error instanceof ApiError) && session === state.sessionsEnded) {
      state.pending = kept;
      toast(error.message + " The exact request is kept for replay.", true);
      showReplay();
    }
    throw error;
  }
}

function showReplay() {
  const pending = state.pending;
  if (!pending) return;
  for (const old of document.querySelectorAll(".toast.replay")) old.remove();
  const item = document.createElement("div");
  item.className = "toast error replay";
  item.innerHTML =
    "A " + escape(pending.label) + " may have reached the node. Request key <code>" +
    escape(pending.headers["Idempotency-Key"]) + "</code>. " +
    '<button class="button light small" type="button" data-replay="1">Replay same request</button>';
  element("toast-region").append(item);
}

async function replayPending(button) {
  const pending = state.pending;
  if (!pending) return;
  const session = state.sessionsEnded;
  try {
    const answer = await request(pending.path, { method: pending.method, headers: pending.headers, body: pending.body });
    if (session !== state.sessionsEnded) return;
    state.pending = null;
    if (button) button.closest(".toast").remove();
    toast(acceptedText(pending.label, "replayed", answer, pending.headers["Idempotency-Key"]));
    await loadProjects();
  } catch (error) {
    showError(error);
  }
}

function toast(message, error) {
  const item = document.createElement("div");
  item.className = error ? "toast error" : "toast";
  item.textContent = message;
  element("toast-region").append(item);
  setTimeout(() => item.remove(), 6500);
}

function errorText(error) {
  if (!(error instanceof ApiError)) return error.message;
  let text = error.message;
  if (error.field) text += " (" + error.field + ")";
  if (error.retryable) text += " This can be retried.";
  if (error.requestId) text += " Request ID: " + error.requestId + ".";
  return text;
}

function showError(error, form) {
  // A 401 that ended the session is told by the pairing form it brought back.
  if (error instanceof ApiError && error.status === 401 && !state.csrf) return;
  const text = errorText(error);
  if (!form) {
    toast(text, true);
    return;
  }
  let box = form.querySelector(".form-error");
  if (!box) {
    box = document.createElement("p");
    box.className = "form-error failure";
    box.setAttribute("role", "alert");
    form.prepend(box);
  }
  box.textContent = text;
}

function formError(form, message) {
  showError(new Error(message), form);
}

function setStatus(dot, label) {
  element("health-dot").className = "dot " + dot;
  element("health-label").textContent = label;
}

// Pairing and the session.

const sessionExpired = "Your browser session expired. Restart the daemon to generate a fresh pairing code.";

function showPairing(message) {
  element("logout").hidden = true;
  element("layout").classList.add("unpaired");
  setStatus("neutral", "Pair this browser");
  element("content").innerHTML =
    '<div class="card section">' +
    '<p class="eyebrow">LOCAL ACCESS</p>' +
    "<h1>Connect this browser</h1>" +
    "<p>Open this UI on the node, or through an SSH tunnel to it, and enter the one-time code from the daemon's private runtime directory.</p>" +
    '<form id="pairing-form" class="form">' +
    (message ? '<p class="form-error failure" role="alert">' + escape(message) + "</p>" : "") +
    '<label>One-time pairing code<input type="password" name="code" autocomplete="one-time-code" required></label>' +
    '<p class="help">The code is valid for five minutes and can be used once. It is never placed in the URL or browser storage. Restart the daemon to generate another code.</p>' +
    '<button class="button primary" type="submit">Pair browser</button>' +
    "</form>" +
    '<p class="note">A browser on a laptop reaches the node with <code>calderix ui connect</code> and the node\'s SSH alias, and must keep that tunnel running.</p>' +
    "</div>";
  const form = element("pairing-form");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const input = form.elements.code;
    const submit = form.querySelector('button[type="submit"]');
    // The code is good once: a second submit while the first is on its way
    // would be refused and would hide the session the first one opened.
    if (submit.disabled) return;
    submit.disabled = true;
    let session;
    try {
      session = await request("/session", { method: "POST", body: JSON.stringify({ code: input.value.trim() }) });
    } catch (error) {
      showPairing(error.message);
      return;
    }
    state.csrf = session.csrf_token;
    input.value = "";
    showPaired();
    try {
      await loadProjects();
    } catch (error) {
      showError(error);
    }
    startPolling();
  });
}

function showPaired() {
  element("logout").hidden = false;
  element("layout").classList.remove("unpaired");
}

// The session ended (Lock UI, expiry, any 401): forget everything the page
// learnt from the node and show the pairing form alone. Answers still on their
// way belong to the ended session and are dropped when they arrive.
function endSession(message) {
  state.sessionsEnded += 1;
  stopPolling();
  Object.assign(state, {
    projects: [],
    project: null,
    selected: null,
    workspaces: [],
    deployments: [],
    pending: null,
    csrf: null,
    connection: {},
    connectionRequest: null,
  });
  closeDialog();
  element("modal-title").textContent = "";
  element("project-list").replaceChildren();
  element("toast-region").replaceChildren();
  showPairing(message);
}

async function lock() {
  try {
    await request("/session/logout", { method: "POST" });
    endSession("This browser is locked. Restart the daemon to generate a fresh pairing code.");
  } catch (error) {
    showError(error);
  }
}

function startPolling() {
  if (state.timer) return;
  state.timer = setInterval(async () => {
    if (document.visibilityState !== "visible") return;
    const session = state.sessionsEnded;
    try {
      await loadProjects();
    } catch (error) {
      // A 401 has already ended the session (see request).
      if (session === state.sessionsEnded && !(error instanceof ApiError && error.status === 401)) {
        setStatus("bad", "Connection interrupted");
      }
    }
  }, 5000);
}

function stopPolling() {
  if (state.timer) clearInterval(state.timer);
  state.timer = null;
}

async function refreshUntil(refresh) {
  await refresh();
  for (const delay of [1800, 4500]) {
    setTimeout(() => refresh().catch((error) => showError(error)), delay);
  }
}

// Projects.

async function loadProjects() {
  const session = state.sessionsEnded;
  const health = await request("/v1/health");
  if (session !== state.sessionsEnded) return;
  if (health && health.status === "running") setStatus("ok", "Node is healthy");
  else setStatus("bad", "Node needs attention");
  const asked = ++state.listsAsked;
  const list = await request("/v1/projects?limit=100");
  if (session !== state.sessionsEnded || asked < state.listDrawn) return;
  state.listDrawn = asked;
  state.projects = (list && list.items) || [];
  if (state.selected && !state.projects.some((p) => p.id === state.selected)) deselect();
  if (!state.selected && state.projects.length) state.selected = state.projects[0].id;
  drawNavigation();
  if (state.selected) await loadProject(state.selected);
  else showWelcome();
}

function deselect() {
  state.selected = null;
  state.project = null;
}

function notDeleted(resource) {
  return stateLabel(resource) !== "Deleted";
}

async function loadProject(id) {
  const session = state.sessionsEnded;
  const [project, workspaces, deployments] = await Promise.all([
    request("/v1/projects/" + id),
    request("/v1/projects/" + id + "/workspaces?limit=100&include_deleted=true"),
    request("/v1/projects/" + id + "/deployments?limit=100&include_deleted=true"),
  ]);
  // Another Project was chosen, or the session ended, while these were on their way.
  if (session !== state.sessionsEnded || state.selected !== id) return;
  state.project = project;
  state.workspaces = ((workspaces && workspaces.items) || []).filter(notDeleted);
  state.deployments = ((deployments && deployments.items) || []).filter(notDeleted);
  drawNavigation();
  drawProject();
}

function drawNavigation() {
  element("project-list").innerHTML = state.projects
    .map((project) => {
      const active = state.selected === project.id ? " active" : "";
      const name = String(project.name || "");
      return (
        '<button type="button" class="project-link' + active + '" data-project="' + escape(project.id) + '">' +
        '<span class="glyph" aria-hidden="true">' + escape(name.charAt(0).toUpperCase()) + "</span>" +
        "<span>" + escape(name) + "</span></button>"
      );
    })
    .join("");
}

function showWelcome() {
  state.workspaces = [];
  state.deployments = [];
  element("content").innerHTML =
    '<div class="card section wide">' +
    '<p class="eyebrow">PRIVATE DEVELOPER CLOUD</p>' +
    "<h1>What are you building?</h1>" +
    "<p>Create a Project, then add a Workspace to develop in or a Deployment to run your application.</p>" +
    '<div class="choices">' +
    '<button type="button" class="choice" data-dialog="empty-project"><strong>Start with an empty Project</strong><span>Add Workspaces and Deployments to it later.</span></button>' +
    '<button type="button" class="choice" data-dialog="git-project"><strong>Connect a Git repository</strong><span>Build Deployments from pinned commits of a public repository.</span></button>' +
    "</div>" +
    '<p class="panel-note">A Project is only a container: nothing starts until you create something in it.</p>' +
    "</div>";
}

function stateLabel(resource) {
  const value = resource.state !== undefined && resource.state !== null ? resource.state : resource.status;
  if (typeof value === "string") return value;
  if (value && typeof value === "object") {
    const keys = Object.keys(value);
    if (keys.length) return keys[0];
  }
  return "Unknown";
}

function pillClass(label) {
  const lower = label.toLowerCase();
  if (lower === "ready" || lower === "running") return lower;
  if (lower === "failed") return "failed";
  const busy = ["provision", "boot", "configur", "reconcil", "build", "deploy", "restart", "stop", "delet"];
  if (busy.some((part) => lower.includes(part))) return "reconciling";
  return "";
}

function failureLine(resource) {
  const failure = resource.failure && typeof resource.failure === "object" ? resource.failure : {};
  const observed =
    resource.last_observation && resource.last_observation.failure && typeof resource.last_observation.failure === "object"
      ? resource.last_observation.failure
      : {};
  return failure.message || failure.reason || observed.reason || observed.code || failure.code || null;
}

function actionButton(kind, id, action, text, danger) {
  return (
    '<button type="button" class="button small ' + (danger ? "danger" : "light") + '" data-kind="' + kind +
    '" data-id="' + escape(id) + '" data-action="' + action + '">' + text + "</button>"
  );
}

function workspaceActions(workspace) {
  const label = stateLabel(workspace);
  const id = workspace.id;
  const buttons = [];
  if (label === "Ready") buttons.push(actionButton("workspace", id, "connect", "Connect"));
  if (label === "Ready" || label === "Running") buttons.push(actionButton("workspace", id, "stop", "Stop"));
  if (label === "Stopped") buttons.push(actionButton("workspace", id, "start", "Start"));
  if (label === "Failed") {
    buttons.push(actionButton("workspace", id, "retry", workspace.desired_state === "Deleted" ? "Retry deletion" : "Retry"));
  }
  if (label !== "Deleted" && label !== "Deleting") buttons.push(actionButton("workspace", id, "delete", "Delete", true));
  return buttons.join("");
}

function deploymentActions(deployment) {
  const label = stateLabel(deployment);
  const id = deployment.id;
  const buttons = [];
  if (label === "Running") buttons.push(actionButton("deployment", id, "stop", "Stop"));
  if (label === "Stopped") buttons.push(actionButton("deployment", id, "start", "Start"));
  const live = label !== "Deleted" && label !== "Deleting";
  if (live) buttons.push(actionButton("deployment", id, "restart", "Restart"));
  buttons.push(actionButton("deployment", id, "logs", "Logs"));
  if (live) buttons.push(actionButton("deployment", id, "delete", "Delete", true));
  return buttons.join("");
}

function resourceCard(kind, resource) {
  const label = stateLabel(resource);
  let meta;
  if (kind === "workspace") {
    const r = resource.resources || {};
    meta = r.cpu_cores + " CPU · " + r.memory_mb + " MB · " + r.disk_gb + " GB · generation " + resource.generation;
  } else {
    meta = (typeof resource.revision === "string" ? resource.revision : "Pinned revision") + " · generation " + resource.generation;
  }
  const failure = failureLine(resource);
  return (
    '<article class="resource" data-resource="' + escape(resource.id) + '">' +
    '<div class="resource-head"><strong>' + escape(resource.name) + '</strong><span class="pill ' + pillClass(label) + '">' +
    escape(label) + "</span></div>" +
    '<p class="meta">' + escape(meta) + "</p>" +
    (resource.desired_state === "Deleted" ? '<p class="meta">Deletion requested; waiting for cleanup.</p>' : "") +
    (failure ? '<p class="failure">' + escape(failure) + "</p>" : "") +
    '<div class="actions">' + (kind === "workspace" ? workspaceActions(resource) : deploymentActions(resource)) + "</div>" +
    "</article>"
  );
}

function resourceSection(title, kind, items, emptyLine) {
  const body = items.length
    ? items.map((item) => resourceCard(kind, item)).join("")
    : '<p class="empty"><strong>No ' + title + " yet</strong><br>" + emptyLine + "</p>";
  return (
    '<section class="card resources"><div class="section-head"><h2>' + title + '</h2><span class="count">' +
    items.length + " total</span></div>" + body + "</section>"
  );
}

function drawProject() {
  const project = state.project;
  const source = project.source && project.source.repository_url ? "Git · " + project.source.repository_url : "Empty Project";
  element("content").innerHTML =
    '<div class="project-head card">' +
    '<div><p class="eyebrow">PROJECT</p><h1>' + escape(project.name) + '</h1><p class="meta">' + escape(source) + "</p></div>" +
    '<div class="actions">' +
    '<button type="button" class="button primary" data-dialog="workspace">' + plusIcon() + "Workspace</button>" +
    '<button type="button" class="button light" data-dialog="deployment">' + plusIcon() + "Deployment</button>" +
    '<button type="button" class="button danger" data-dialog="delete-project">Delete Project</button>' +
    "</div></div>" +
    resourceSection("Workspaces", "workspace", state.workspaces, "Create a persistent development machine for this Project.") +
    resourceSection("Deployments", "deployment", state.deployments, "Build an application from a pinned Git revision.") +
    '<p class="note">Deployments are private and have no public URL yet. Workspace and Deployment lifecycles are independent.</p>';
}

async function selectProject(id) {
  state.selected = id;
  drawNavigation();
  try {
    await loadProject(id);
  } catch (error) {
    showError(error);
  }
}

// Actions on Workspaces and Deployments.

async function operate(kind, id, action) {
  if (kind === "workspace" && action === "connect") {
    openConnection(id);
    return;
  }
  const list = kind === "workspace" ? state.workspaces : state.deployments;
  const resource = list.find((item) => item.id === id);
  if (!resource) return;
  const noun = kind === "workspace" ? "Workspace" : "Deployment";
  if (action === "delete" && !window.confirm("Permanently delete " + noun + " “" + resource.name + "”?")) return;
  const base = "/v1/" + kind + "s/" + id;
  try {
    if (action === "logs") {
      const session = state.sessionsEnded;
      const answer = await request(base + "/logs?tail_lines=100&max_bytes=65536");
      if (session !== state.sessionsEnded) return;
      const bytes = new Uint8Array((answer && answer.bytes) || []);
      const text = new TextDecoder("utf-8").decode(bytes);
      const card = document.querySelector('[data-resource="' + CSS.escape(id) + '"]');
      if (card) {
        let box = card.querySelector(".log");
        if (!box) {
          box = document.createElement("pre");
          box.className = "log";
          card.querySelector(".actions").before(box);
        }
        box.textContent = text;
      }
      return;
    }
    const options = { generation: resource.generation };
    let path;
    let body = {};
    if (action === "retry" || action === "restart") {
      path = base + "/" + action;
      options.label = action === "retry" ? "Workspace retry" : "Deployment restart";
    } else {
      const desired = { start: "Running", stop: "Stopped", delete: "Deleted" }[action];
      path = base + "/desired-state";
      options.method = "PUT";
      options.label = noun + " " + desired.toLowerCase();
      body = { desired_state: desired };
    }
    const projectId = state.project.id;
    await mutate(path, body, options);
    await refreshUntil(() => loadProject(projectId));
  } catch (error) {
    showError(error);
  }
}

// The one modal dialog and its forms.

// The connection dialog is wider than the forms: it holds the SSH steps.
function openDialog(title, html, connection) {
  const dialog = element("modal");
  dialog.classList.toggle("connection", Boolean(connection));
  element("modal-title").textContent = title;
  element("modal-body").innerHTML = html;
  if (!dialog.open) dialog.showModal();
}

function closeDialog() {
  const dialog = element("modal");
  if (dialog.open) dialog.close();
  element("modal-body").replaceChildren();
}

function field(label, name, options = {}) {
  const type = options.type || "text";
  const required = options.optional ? "" : " required";
  const value = options.value !== undefined ? ' value="' + escape(options.value) + '"' : "";
  const help = options.help ? '<span class="help">' + options.help + "</span>" : "";
  return (
    "<label>" + escape(label) + '<input type="' + type + '" name="' + name + '"' + value + required + ">" + help + "</label>"
  );
}

// Short fields side by side, two to a row on a wide screen.
function fieldRow(...fields) {
  return '<div class="field-row">' + fields.join("") + "</div>";
}

function formButtons(text, danger) {
  return (
    '<div class="actions"><button type="button" class="button light" data-close="1">Cancel</button>' +
    '<button type="submit" class="button ' + (danger ? "danger" : "primary") + '">' + text + "</button></div>"
  );
}

function dialogForm() {
  return element("modal-body").querySelector("form");
}

function openProjectDialog(git) {
  openDialog(
    git ? "Connect a Git repository" : "Create an empty Project",
    '<form class="form" id="project-form">' +
      field("Project name", "name", { help: "Use a short name you will recognize." }) +
      (git
        ? field("Generic Git HTTPS URL", "repository_url", {
            type: "url",
            help: "The current host profile supports public, credential-free HTTPS clones.",
          }) +
          field("Branch (optional)", "reference", { optional: true, help: "Leave empty to use the repository default branch." })
        : "") +
      formButtons("Create Project") +
      "</form>",
  );
  const form = dialogForm();
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = { name: form.elements.name.value.trim() };
    if (git) {
      const branch = form.elements.reference.value.trim();
      body.source = {
        kind: "git",
        repository_url: form.elements.repository_url.value.trim(),
        reference: branch ? { kind: "branch", value: branch } : { kind: "default_branch" },
      };
    }
    try {
      const answer = await mutate("/v1/projects", body, { label: "Project creation" });
      closeDialog();
      await refreshUntil(loadProjects);
      if (answer && answer.project_id) await selectProject(answer.project_id);
    } catch (error) {
      showError(error, form);
    }
  });
}

function openDeleteProject() {
  const project = state.project;
  if (!project) return;
  openDialog(
    "Delete Project",
    '<form class="form" id="delete-project-form">' +
      "<p>Delete <strong>" + escape(project.name) + "</strong> from your Projects? This cannot be undone.</p>" +
      '<p class="panel-note">Delete every Workspace, Deployment and Service first and wait until their deletion has finished. Retained volumes, service data and audit history are preserved, not erased.</p>' +
      field("Type the Project name to confirm", "confirmation") +
      formButtons("Delete Project", true) +
      "</form>",
  );
  const form = dialogForm();
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (form.elements.confirmation.value !== project.name) {
      formError(form, "Enter the exact Project name to confirm deletion.");
      return;
    }
    const submit = form.querySelector('button[type="submit"]');
    submit.disabled = true;
    try {
      await mutate("/v1/projects/" + project.id + "/delete", {}, { label: "Project deletion" });
      closeDialog();
      if (state.selected === project.id) deselect();
      await loadProjects();
    } catch (error) {
      showError(error, form);
    } finally {
      submit.disabled = false;
    }
  });
}

const privateKeyMarker = /^-----BEGIN ([A-Z0-9]+ )*PRIVATE KEY-----/;

function openWorkspaceDialog() {
  const project = state.project;
  if (!project) return;
  openDialog(
    "Create a Workspace",
    '<form class="form" id="workspace-form">' +
      field("Workspace name", "name", { value: "dev" }) +
      fieldRow(
        field("CPU cores", "cpu", { type: "number", value: "2" }),
        field("Memory (MB)", "memory", { type: "number", value: "2048" }),
      ) +
      fieldRow(field("Disk (GB)", "disk", { type: "number", value: "20" })) +
      '<label>Additional public SSH keys (optional)<textarea name="ssh_keys" rows="3" placeholder="ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA… you@laptop"></textarea>' +
      '<span class="help">Paired devices are added automatically. <a href="calderix://device/pair">Pair this computer</a> with the Calderix client, or paste public keys, one a line. Never paste a private key.</span></label>' +
      formButtons("Create Workspace") +
      "</form>",
  );
  const form = dialogForm();
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const keys = form.elements.ssh_keys.value
      .split(/\r?\n/)
      .map((line) => line.trim())
      .filter((line) => line);
    if (keys.some((line) => privateKeyMarker.test(line))) {
      formError(form, "Private keys are never accepted or uploaded.");
      return;
    }
    try {
      if (!keys.length) {
        const devices = await request("/v1/device-keys");
        if (!Array.isArray(devices) || !devices.length) {
          formError(form, "Add a public SSH key, or pair this computer first with calderix device pair or the Pair this computer link.");
          return;
        }
      }
      const body = {
        name: form.elements.name.value.trim(),
        resources: {
          cpu_cores: Number(form.elements.cpu.value),
          memory_mb: Number(form.elements.memory.value),
          disk_gb: Number(form.elements.disk.value),
        },
        containers_enabled: false,
        user_ssh_keys: keys,
      };
      await mutate("/v1/projects/" + project.id + "/workspaces", body, { label: "Workspace creation" });
      closeDialog();
      await refreshUntil(() => loadProject(project.id));
    } catch (error) {
      showError(error, form);
    }
  });
}

function openDeploymentDialog() {
  const project = state.project;
  if (!project) return;
  openDialog(
    "Create a Deployment",
    '<form class="form" id="deployment-form">' +
      field("Deployment name", "name", { value: "web" }) +
      field("Full Git commit ID", "revision", { help: "Resolve the branch to a full 40- or 64-character commit ID first." }) +
      fieldRow(
        field("Build context", "context", { value: "." }),
        field("Dockerfile path", "dockerfile", { value: "Dockerfile" }),
      ) +
      fieldRow(
        field("CPU (milli-cores)", "cpu", { type: "number", value: "1000" }),
        field("Memory (MB)", "memory", { type: "number", value: "512" }),
      ) +
      '<p class="panel-note">This Deployment stays private. Public routes are not available yet.</p>' +
      formButtons("Build and deploy") +
      "</form>",
  );
  const form = dialogForm();
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const revision = form.elements.revision.value.trim();
    if (!/^([0-9a-fA-F]{40}|[0-9a-fA-F]{64})$/.test(revision)) {
      formError(form, "Enter the full 40- or 64-character Git commit ID. Branch names are not accepted.");
      return;
    }
    const name = form.elements.name.value.trim();
    const body = {
      name,
      revision,
      recipe: { context: form.elements.context.value.trim(), dockerfile: form.elements.dockerfile.value.trim() },
      config: {
        name,
        resources: { cpu_millis: Number(form.elements.cpu.value), memory_mb: Number(form.elements.memory.value) },
        volumes: [],
        services: [],
      },
    };
    try {
      await mutate("/v1/projects/" + project.id + "/deployments", body, { label: "Deployment creation" });
      closeDialog();
      await refreshUntil(() => loadProject(project.id));
    } catch (error) {
      showError(error, form);
    }
  });
}

// The connection dialog: how to reach a Ready Workspace over SSH through the node.

const hostPattern = /^[A-Za-z0-9][A-Za-z0-9.:-]{0,252}$/;
const userPattern = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$/;
const idPattern = /^[0-9a-f-]{36}$/;

function validPort(value) {
  return Number.isInteger(value) && value >= 1 && value <= 65535;
}

function validPath(path) {
  // eslint-disable-next-line no-control-regex
  return typeof path === "string" && path.length >= 1 && path.length <= 4096 && !/[\x00-\x1f\x7f]/.test(path);
}

function quotePath(path) {
  return '"' + path.replace(/\\/g, "\\\\").replace(/"/g, '\\"') + '"';
}

function connectionInstructions(access, workspaceId, projectId, values) {
  const ssh = (access && access.ssh) || {};
  const invalid = (label) => new Error("Enter a valid " + label + ".");
  const host = String(values.host === undefined ? "" : values.host);
  const user = String(values.user === undefined ? "" : values.user);
  const portText = String(values.port === undefined ? "" : values.port).trim();
  const port = portText === "" ? NaN : Number(portText);
  if (!hostPattern.test(host)) throw invalid("node hostname or IP");
  if (!userPattern.test(user)) throw invalid("node SSH username");
  if (!validPort(port)) throw new Error("Enter a node SSH port between 1 and 65535.");
  if (typeof workspaceId !== "string" || !idPattern.test(workspaceId)) throw invalid("Workspace ID");
  if (typeof projectId !== "string" || !idPattern.test(projectId)) throw invalid("Project ID");
  if (typeof access.hostname !== "string" || !hostPattern.test(access.hostname)) throw invalid("Workspace address");
  if (typeof ssh.user !== "string" || !userPattern.test(ssh.user)) throw invalid("Workspace username");
  if (!validPort(ssh.port)) throw new Error("Invalid Workspace SSH port. Refresh access.");
  if (!validPath(values.nodeKey)) throw new Error("Enter a private key file path on your laptop.");
  if (!validPath(values.workspaceKey)) throw new Error("Enter a private key file path on your laptop.");
  const alias = "calderix-" + workspaceId;
  const directory = "/home/calderix/workspace/" + projectId;
  const config = [
    "Host calderix-node",
    "  HostName " + host,
    "  User " + user,
    "  Port " + port,
    "  IdentityFile " + quotePath(values.nodeKey),
    "  IdentitiesOnly yes",
    "  ForwardAgent no",
    "  StrictHostKeyChecking ask",
    "",
    "Host " + alias,
    "  HostName " + access.hostname,
    "  User " + ssh.user,
    "  Port " + ssh.port,
    "  ProxyJump calderix-node",
    "  IdentityFile " + quotePath(values.workspaceKey),
    "  IdentitiesOnly yes",
    "  ForwardAgent no",
    "  StrictHostKeyChecking ask",
  ].join("\n");
  return {
    alias,
    directory,
    config,
    ssh: "ssh " + alias,
    code: "code --remote ssh-remote+" + alias + " " + directory,
  };
}

function clientLink(workspaceId, action, deviceId) {
  return (
    "calderix://workspace/" + encodeURIComponent(workspaceId) + "?action=" + action + "&device=" + encodeURIComponent(deviceId)
  );
}

function localActions(workspaceId, devices) {
  if (!devices.length) {
    return (
      '<p>No paired client yet. <a href="calderix://device/pair">Pair this computer</a> to open Workspaces directly. Manual SSH steps are below.</p>'
    );
  }
  return (
    "<h3>Open on this computer</h3>" +
    "<p>Open a paired client directly. Install the Linux handler with <code>calderix client install-handler</code>.</p>" +
    devices
      .map(
        (device) =>
          '<div class="device-row"><a class="button light small" href="' + escape(clientLink(workspaceId, "terminal", device.id)) +
          '">Open terminal · ' + escape(device.name) + '</a><a class="button light small" href="' +
          escape(clientLink(workspaceId, "code", device.id)) + '">Open in VS Code</a></div>',
      )
      .join("")
  );
}

function copyBlock(id, text) {
  return (
    '<div class="copy-block"><pre id="' + id + '">' + escape(text) + '</pre>' +
    '<button type="button" class="button light small" data-copy="' + id + '">Copy</button></div>'
  );
}

async function openConnection(workspaceId) {
  const workspace = state.workspaces.find((item) => item.id === workspaceId);
  if (!workspace) return;
  const projectId = state.project ? state.project.id : null;
  const token = uuid();
  state.connectionRequest = token;
  const title = "Connect to " + workspace.name;
  openDialog(title, "<p>Checking fresh Workspace access…</p>", true);
  const dialog = element("modal");
  const current = () => dialog.open && state.connectionRequest === token && element("modal-title").textContent === title;
  let access;
  let devices;
  try {
    [access, devices] = await Promise.all([
      request("/v1/workspaces/" + workspaceId + "/access"),
      request("/v1/device-keys"),
    ]);
  } catch (error) {
    if (!current()) return;
    const body = element("modal-body");
    body.innerHTML =
      "<p>Workspace access is unavailable. Close this dialog, refresh the Project and try again when the Workspace is Ready.</p>";
    showError(error, body);
    return;
  }
  if (!current()) return;
  devices = Array.isArray(devices) ? devices : [];
  const ssh = (access && access.ssh) || {};
  const remembered = state.connection;
  const value = (name, fallback) => (remembered[name] !== undefined ? remembered[name] : fallback);
  element("modal-body").innerHTML =
    "<p>This Workspace is on the node's private network. SSH from your laptop goes through the node; the browser tunnel carries only this UI.</p>" +
    '<dl class="address-grid" aria-label="Workspace network addresses">' +
    "<dt>Private address</dt><dd>" + escape(access.hostname) + ":" + escape(ssh.port) + "</dd>" +
    "<dt>Public address</dt><dd>Not assigned<br><span class=\"help\">This Workspace uses the node's private Incus network. Connect through the node with SSH.</span></dd>" +
    "</dl>" +
    localActions(workspaceId, devices) +
    '<p class="panel-note">Paired public keys are added automatically to new Workspaces.</p>' +
    '<form class="form" id="connection-form">' +
    field("Node hostname or public IP", "host", { value: value("host", ""), help: "Use the same server address as your UI SSH tunnel." }) +
    fieldRow(
      field("Node SSH username", "user", { value: value("user", "") }),
      field("Node SSH port", "port", { type: "number", value: value("port", "22") }),
    ) +
    field("Node private key path on your laptop", "nodeKey", { value: value("nodeKey", "~/.ssh/id_ed25519") }) +
    field("Workspace private key path on your laptop", "workspaceKey", {
      value: value("workspaceKey", "~/.ssh/id_ed25519"),
      help: "Use the private key matching a public key supplied when creating this Workspace. Enter a file path only; keys are never uploaded.",
    }) +
    '<div class="actions"><button type="submit" class="button primary">Show connection steps</button></div>' +
    "</form>" +
    '<div id="connection-steps"></div>';
  const form = element("connection-form");
  form.noValidate = true;
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const values = {};
    for (const name of ["host", "user", "port", "nodeKey", "workspaceKey"]) values[name] = form.elements[name].value;
    let steps;
    try {
      steps = connectionInstructions(access, workspaceId, projectId, values);
    } catch (error) {
      formError(form, error.message);
      return;
    }
    state.connection = values;
    const box = form.querySelector(".form-error");
    if (box) box.remove();
    element("connection-steps").innerHTML =
      "<h3>Manual SSH setup</h3>" +
      "<p>Add these entries to <code>~/.ssh/config</code>. If you already have a <code>calderix-node</code> entry, update it rather than adding a duplicate.</p>" +
      copyBlock("connect-config", steps.config) +
      "<h3>2. Connect from your laptop terminal</h3>" +
      copyBlock("connect-ssh", steps.ssh) +
      "<p>On first connection, verify the node’s host key as usual. The Workspace host key must match:</p>" +
      "<pre>" + escape(ssh.host_key_fingerprint) + "</pre>" +
      "<h3>3. Open in VS Code</h3>" +
      "<p>Install the Remote - SSH extension, choose “Remote-SSH: Connect to Host…” and select <code>" + escape(steps.alias) +
      "</code>. Open <code>" + escape(steps.directory) + "</code>. With the VS Code command installed, you can also run:</p>" +
      copyBlock("connect-code", steps.code);
  });
}

async function copyText(id) {
  const block = element(id);
  if (!block) return;
  try {
    await navigator.clipboard.writeText(block.textContent);
    toast("Copied to clipboard.");
  } catch (error) {
    toast("Select the command and copy it manually.", true);
  }
}

// Start.

function wire() {
  element("new-project").addEventListener("click", () => openProjectDialog(false));
  element("refresh").addEventListener("click", () => loadProjects().catch((error) => showError(error)));
  element("project-list").addEventListener("click", (event) => {
    const link = event.target.closest("[data-project]");
    if (link) selectProject(link.dataset.project);
  });
  element("content").addEventListener("click", (event) => {
    const opener = event.target.closest("[data-dialog]");
    if (opener) {
      const dialogs = {
        "empty-project": () => openProjectDialog(false),
        "git-project": () => openProjectDialog(true),
        "delete-project": openDeleteProject,
        workspace: openWorkspaceDialog,
        deployment: openDeploymentDialog,
      };
      const open = dialogs[opener.dataset.dialog];
      if (open) open();
      return;
    }
    const action = event.target.closest("[data-action]");
    if (action) operate(action.dataset.kind, action.dataset.id, action.dataset.action);
  });
  const dialog = element("modal");
  dialog.addEventListener("click", (event) => {
    if (event.target.closest("[data-close]")) {
      closeDialog();
      return;
    }
    const copy = event.target.closest("[data-copy]");
    if (copy) copyText(copy.dataset.copy);
  });
  // Escape and the close button close the dialog natively; its body goes
  // when the close event comes. That event is dispatched in a later task
  // than the close: a dialog opened in between (Escape, then a click) is
  // open again by then, and its new body stays.
  dialog.addEventListener("close", () => {
    if (!dialog.open) element("modal-body").replaceChildren();
  });
  element("toast-region").addEventListener("click", (event) => {
    const replay = event.target.closest("[data-replay]");
    if (replay) replayPending(replay);
  });
  element("logout").addEventListener("click", lock);
}

async function boot() {
  wire();
  setStatus("neutral", "Connecting to node");
  try {
    const session = await request("/session");
    if (!session || !session.authenticated) {
      showPairing();
      return;
    }
    state.csrf = session.csrf_token;
    showPaired();
    await loadProjects();
    startPolling();
  } catch (error) {
    setStatus("bad", "Node unavailable");
    showError(error);
    element("content").innerHTML =
      '<div class="card empty"><strong>Could not reach this node</strong><p>Check daemon status and refresh. No infrastructure change was submitted.</p></div>';
  }
}

document.addEventListener("DOMContentLoaded", boot);
