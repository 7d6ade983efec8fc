// Checks the Kubernetes objects of one or more renderings (a kustomization
// rendered by `kubectl kustomize`, or plain YAML files), offline:
//   - each object against the API's schema (kubernetes-models' validator:
//     types, formats, required fields);
//   - what ties the objects of a rendering together, which no schema sees and
//     a cluster would only show at run time (an agent refused its exec, a
//     budget that guards nothing, a mount of no volume);
// and writes OUT (a TypeScript module): every object as a literal of its API
// type, for tsc to refuse any field the API does not have.
//
//   node check.mjs --version VERSION --out FILE.mts [--sources] LABEL=FILE.yaml...
//
// --sources: the files are a kustomization's sources, each alone, not a
// rendering: only the schema is checked, not the ties.
import { readFileSync, writeFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

const args = process.argv.slice(2);
let version = null;
let out = "check.mts";
let sources = false;
const renderings = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--version") version = args[++i];
  else if (args[i] === "--out") out = args[++i];
  else if (args[i] === "--sources") sources = true;
  else {
    const at = args[i].indexOf("=");
    renderings.push(at > 0 ? [args[i].slice(0, at), args[i].slice(at + 1)] : [args[i], args[i]]);
  }
}
if (!version || renderings.length === 0) {
  console.error("usage: node check.mjs --version VERSION [--out FILE.mts] [--sources] LABEL=FILE.yaml...");
  process.exit(2);
}

let faults = 0;
const fault = (where, message) => {
  console.error(`${where}: ${message}`);
  faults++;
};

const typed = [];
for (const [label, file] of renderings) {
  const objects = [];
  for (const [i, doc] of parseAllDocuments(readFileSync(file, "utf8")).entries()) {
    if (doc.errors.length) {
      fault(`${label} #${i + 1}`, doc.errors[0].message);
      continue;
    }
    const object = doc.toJS();
    if (object) objects.push(object);
  }
  let valid = 0;
  for (const object of objects) {
    const where = `${label}: ${object.kind} ${object.metadata?.name}`;
    const module = `kubernetes-models/${object.apiVersion}/${object.kind}`;
    let Model;
    try {
      Model = (await import(module))[object.kind];
    } catch {
      fault(where, `no such object in the API: ${object.apiVersion} ${object.kind}`);
      continue;
    }
    try {
      new Model(object).validate();
      valid++;
    } catch (e) {
      fault(where, e.message);
    }
    const n = typed.length;
    typed.push(`import type { I${object.kind} as T${n} } from "${module}";\n` +
               `// ${where}\nexport const o${n}: T${n} = ${JSON.stringify(object, null, 1)};\n`);
  }
  const before = faults;
  if (!sources) checkTies(label, objects);
  console.log(`${label}: ${objects.length} objects, ${valid} valid against the API's schema` +
              (sources ? "" : faults === before ? ", and they fit together" : ", and they do not fit together"));
}
writeFileSync(out, typed.join("\n"));
process.exit(faults ? 1 : 0);

// The rules between the objects of one rendering.
function checkTies(label, objects) {
  const of = (kind) => objects.filter((o) => o.kind === kind);
  const name = (o) => `${o.kind} ${o.metadata?.name}`;
  const matches = (selector, labels) =>
    Object.entries(selector ?? {}).every(([k, v]) => labels?.[k] === v) && Object.keys(selector ?? {}).length > 0;

  const sets = of("StatefulSet");
  const pods = new Set();
  for (const set of sets) {
    const where = `${label}: ${name(set)}`;
    const replicas = set.spec?.replicas ?? 1;
    for (let i = 0; i < replicas; i++) pods.add(`${set.metadata.name}-${i}`);
    const template = set.spec?.template ?? {};
    const labels = template.metadata?.labels;
    if (!matches(set.spec?.selector?.matchLabels, labels))
      fault(where, "its selector does not select its own pods' labels");
    const volumes = new Set((template.spec?.volumes ?? []).map((v) => v.name));
    for (const container of template.spec?.containers ?? []) {
      const at = `${where} container ${container.name}`;
      // The image's tag is the version the package and the image carry.
      const image = container.image ?? "";
      const tag = image.includes("@") ? null : image.slice(image.lastIndexOf(":") + 1);
      if (image.lastIndexOf(":") <= image.lastIndexOf("/") || tag !== version)
        fault(at, `image ${image} is not tagged with the project's version ${version}`);
      const mounts = container.volumeMounts ?? [];
      for (const mount of mounts) {
        if (!volumes.has(mount.name)) fault(at, `mounts ${mount.name} at ${mount.mountPath}, which is no volume of the pod`);
      }
      const env = Object.fromEntries((container.env ?? []).map((e) => [e.name, e.value]));
      const view = env.TESSEL_DESKTOP_VIEW;
      if (view !== undefined && !(container.ports ?? []).some((p) => String(p.containerPort) === view))
        fault(at, `the live view is on port ${view}, which the container does not declare`);
      const password = env.TESSEL_DESKTOP_VIEW_PASSWORD_FILE;
      if (password !== undefined && !mounts.some((m) => password.startsWith(`${m.mountPath.replace(/\/$/, "")}/`)))
        fault(at, `the view's password file ${password} is on no mounted volume`);
    }
    for (const kind of ["PodDisruptionBudget", "Service"]) {
      const guards = of(kind).filter((o) => matches(o.spec?.selector?.matchLabels ?? o.spec?.selector, labels));
      if (guards.length === 0) fault(where, `no ${kind} selects its pods`);
    }
    if (set.spec?.serviceName && !of("Service").some((s) => s.metadata.name === set.spec.serviceName))
      fault(where, `its governing service ${set.spec.serviceName} is not in the rendering`);
  }

  // The agent's Role: exactly the desktops' pods, by name.
  const expected = [...pods].sort();
  for (const role of of("Role")) {
    for (const rule of role.rules ?? []) {
      if (!(rule.resources ?? []).some((r) => r === "pods" || r === "pods/exec")) continue;
      const names = [...(rule.resourceNames ?? [])].sort();
      if (JSON.stringify(names) !== JSON.stringify(expected))
        fault(`${label}: ${name(role)}`,
              `its rule on ${rule.resources.join(", ")} names the pods [${names.join(", ")}], ` +
              `the desktops are [${expected.join(", ")}]`);
    }
  }
  for (const binding of of("RoleBinding")) {
    const where = `${label}: ${name(binding)}`;
    if (binding.roleRef?.kind === "Role" && !of("Role").some((r) => r.metadata.name === binding.roleRef.name))
      fault(where, `binds the Role ${binding.roleRef.name}, which is not in the rendering`);
    for (const subject of binding.subjects ?? []) {
      if (subject.kind !== "ServiceAccount") continue;
      // The API refuses a service account subject without its namespace.
      if (!subject.namespace) fault(where, `its subject ServiceAccount ${subject.name} names no namespace`);
      else if (!of("ServiceAccount").some((a) => a.metadata.name === subject.name && a.metadata.namespace === subject.namespace))
        fault(where, `its subject ServiceAccount ${subject.namespace}/${subject.name} is not in the rendering`);
    }
  }
}
