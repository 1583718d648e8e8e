// Writes the engine's schema as one proto2 file, from the protobuf-es v1
// generated *_pb.js files the schema package ships (it ships no .proto).
// Only what the keep list reaches is written, so the generated C++ stays small.
//
// usage: node pb-to-proto.cjs <proto dir of the schema package> <keep list> <out.proto>
//
// Keep list, one directive a line (# starts a comment):
//   roots: A B C        the messages to start from
//   Message = f g       keep exactly these fields of Message
//   Message += f g      keep these fields, and every field through which an
//                       engine handle (FfiOwnedHandle) can be reached, so that
//                       each handle the engine gives out can be dropped
// A reached message that is not listed keeps all of its fields.
'use strict';
const fs = require('fs');
const path = require('path');
const Module = require('module');

const [protoDir, keepPath, outPath] = process.argv.slice(2);
if (!protoDir || !keepPath || !outPath) {
  console.error('usage: node pb-to-proto.cjs <proto dir> <keep list> <out.proto>');
  process.exit(2);
}

// The generated files call only these three functions of their runtime: record
// what they describe instead of building runtime types.
const messages = new Map(); // full type name -> { typeName, fields() }
const enums = new Map(); // full type name -> { typeName, values }
const proto2 = {
  makeMessageType(typeName, fields) {
    const type = { typeName, fields, isMessage: true };
    messages.set(typeName, type);
    return type;
  },
  makeEnum(typeName, values) {
    const type = { typeName, values, isEnum: true };
    enums.set(typeName, type);
    return type;
  },
  getEnumType(type) { return type; },
};
const originalRequire = Module.prototype.require;
Module.prototype.require = function (id) {
  if (id === '@bufbuild/protobuf') return { proto2 };
  return originalRequire.apply(this, arguments);
};

let packageName = null;
for (const file of fs.readdirSync(protoDir).filter((f) => f.endsWith('_pb.js')).sort()) {
  const text = fs.readFileSync(path.join(protoDir, file), 'utf8');
  const header = text.match(/@generated from file \S+ \(package (\S+), syntax (\S+)\)/);
  if (!header) throw new Error(`${file}: no "@generated from file" header`);
  if (header[2] !== 'proto2') throw new Error(`${file}: syntax ${header[2]}, expected proto2`);
  if (packageName && packageName !== header[1]) throw new Error(`${file}: second package ${header[1]}`);
  packageName = header[1];
  require(path.resolve(protoDir, file));
}

const fieldsOf = new Map();
const fieldList = (type) => {
  if (!fieldsOf.has(type.typeName)) fieldsOf.set(type.typeName, typeof type.fields === 'function' ? type.fields() : type.fields);
  return fieldsOf.get(type.typeName);
};
const messageOf = (field) => (field.kind === 'message' ? field.T : field.kind === 'map' && field.V.kind === 'message' ? field.V.T : null);
const enumOf = (field) => (field.kind === 'enum' ? field.T : field.kind === 'map' && field.V.kind === 'enum' ? field.V.T : null);

const handleType = `${packageName}.FfiOwnedHandle`;
const carriesHandleMemo = new Map();
function carriesHandle(type) {
  if (type.typeName === handleType) return true;
  if (carriesHandleMemo.has(type.typeName)) return carriesHandleMemo.get(type.typeName);
  carriesHandleMemo.set(type.typeName, false); // a cycle adds nothing
  const result = fieldList(type).some((f) => { const m = messageOf(f); return m && carriesHandle(m); });
  carriesHandleMemo.set(type.typeName, result);
  return result;
}

// Parse the keep list.
const roots = [];
const rules = new Map(); // short type name -> { names: Set, handles: bool }
const full = (name) => `${packageName}.${name}`;
fs.readFileSync(keepPath, 'utf8').split('\n').forEach((raw, index) => {
  const line = raw.replace(/#.*/, '').trim();
  if (!line) return;
  const where = `${keepPath}:${index + 1}`;
  let match;
  if ((match = line.match(/^roots:\s*(.*)$/))) {
    roots.push(...match[1].split(/\s+/).filter(Boolean));
  } else if ((match = line.match(/^([\w.]+)\s*(\+?=)\s*(.*)$/))) {
    const type = messages.get(full(match[1]));
    if (!type) throw new Error(`${where}: no message ${match[1]}`);
    const names = new Set(match[3].split(/\s+/).filter(Boolean));
    const known = new Set(fieldList(type).map((f) => f.name));
    for (const name of names) if (!known.has(name)) throw new Error(`${where}: ${match[1]} has no field ${name}`);
    rules.set(type.typeName, { names, handles: match[2] === '+=' });
  } else {
    throw new Error(`${where}: cannot read "${line}"`);
  }
});

function keptFields(type) {
  const rule = rules.get(type.typeName);
  if (!rule) return fieldList(type);
  return fieldList(type).filter((f) => rule.names.has(f.name) || (rule.handles && messageOf(f) && carriesHandle(messageOf(f))));
}

// Everything reachable from the roots through kept fields.
const keptMessages = new Set();
const keptEnums = new Set();
function reach(type) {
  if (keptMessages.has(type.typeName)) return;
  keptMessages.add(type.typeName);
  for (const field of keptFields(type)) {
    const m = messageOf(field);
    if (m) reach(m);
    const e = enumOf(field);
    if (e) keptEnums.add(e.typeName);
  }
}
for (const root of roots) {
  const type = messages.get(full(root));
  if (!type) throw new Error(`root ${root} is not a message`);
  reach(type);
}

// Nest by type name: "pkg.Outer.Inner" becomes message Inner inside Outer.
const tree = { children: new Map() };
function place(typeName, definition) {
  let node = tree;
  for (const part of typeName.slice(packageName.length + 1).split('.')) {
    if (!node.children.has(part)) node.children.set(part, { name: part, children: new Map() });
    node = node.children.get(part);
  }
  node.definition = definition;
}
for (const name of keptMessages) place(name, messages.get(name));
for (const name of keptEnums) place(name, enums.get(name));

const SCALARS = { 1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32', 8: 'bool', 9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64', 17: 'sint32', 18: 'sint64' };
const scalar = (t) => { if (!SCALARS[t]) throw new Error(`unknown scalar type ${t}`); return SCALARS[t]; };
function typeText(field) {
  switch (field.kind) {
  case 'scalar': return scalar(field.T);
  case 'enum':
  case 'message': return `.${field.T.typeName}`;
  case 'map': return `map<${scalar(field.K)}, ${field.V.kind === 'scalar' ? scalar(field.V.T) : `.${field.V.T.typeName}`}>`;
  default: throw new Error(`unknown field kind ${field.kind}`);
  }
}
function fieldLine(field, inOneof) {
  const options = [];
  if (field.packed) options.push('packed = true');
  if (field.default !== undefined) {
    const value = field.kind === 'enum' ? field.T.values.find((v) => v.no === field.default).name : JSON.stringify(field.default);
    options.push(`default = ${value}`);
  }
  const label = inOneof || field.kind === 'map' ? '' : field.repeated ? 'repeated ' : field.req ? 'required ' : 'optional ';
  return `${label}${typeText(field)} ${field.name} = ${field.no}${options.length ? ` [${options.join(', ')}]` : ''};`;
}

const out = [];
function emit(node, depth) {
  const pad = '  '.repeat(depth);
  const definition = node.definition;
  if (definition && definition.isEnum) {
    out.push(`${pad}enum ${node.name} {`);
    for (const value of definition.values) out.push(`${pad}  ${value.name} = ${value.no};`);
    out.push(`${pad}}`);
    return;
  }
  out.push(`${pad}message ${node.name} {`);
  if (definition) {
    const fields = keptFields(definition);
    const oneofsDone = new Set();
    for (const field of fields) {
      if (!field.oneof) { out.push(`${pad}  ${fieldLine(field, false)}`); continue; }
      if (oneofsDone.has(field.oneof)) continue;
      oneofsDone.add(field.oneof);
      out.push(`${pad}  oneof ${field.oneof} {`);
      for (const member of fields.filter((f) => f.oneof === field.oneof)) out.push(`${pad}    ${fieldLine(member, true)}`);
      out.push(`${pad}  }`);
    }
  }
  for (const child of node.children.values()) emit(child, depth + 1);
  out.push(`${pad}}`);
}
for (const child of tree.children.values()) emit(child, 0);

const text = `// Generated by pb-to-proto.cjs from the engine's schema package; do not edit.
// ${keptMessages.size} messages, ${keptEnums.size} enums, kept by ${path.basename(keepPath)}.
syntax = "proto2";
package ${packageName};

${out.join('\n')}
`;
fs.mkdirSync(path.dirname(path.resolve(outPath)), { recursive: true });
fs.writeFileSync(outPath, text);
