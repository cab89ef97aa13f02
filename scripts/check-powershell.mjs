// The check of the Windows scripts that can run here, where there is no
// PowerShell: each script is parsed with the tree-sitter grammar of
// PowerShell (npm's tree-sitter-powershell, through web-tree-sitter), and
// install-service.ps1's structure is read off its syntax tree:
//
//   - both scripts parse without an error or a missing token;
//   - every command they run is a function of the script or one of the
//     cmdlets and programs listed below, each used as Microsoft documents it
//     (a misspelt cmdlet fails here, not on an operator's server);
//   - install-service.ps1 checks before it changes anything: Get-Plan, and
//     every function it calls, runs no command that changes the system, and
//     no statement before the one that calls it runs one; a failed check
//     exits;
//   - the steps that may stop the relay (Step-Stop, Step-Swap,
//     Step-Service, Step-Start) are called in that order, only inside the
//     one try statement whose catch calls Undo-Install and exits, and the
//     steps before it stop nothing and move no program;
//   - Undo-Install catches its own failures, so that it says what is left;
//   - the address lists come from Split-Addresses inside @( ), so that an
//     empty list is an empty array and never $null, and Split-Addresses
//     writes the addresses one by one (an array written whole with the unary
//     comma would be one element inside @( )).
//
// With --self-test it also breaks install-service.ps1 in each of those ways
// and fails unless every broken copy is refused.
//
// Usage: node scripts/check-powershell.mjs [--self-test] SCRIPT.ps1...
// The parser is looked for in $QUORVEL_PS_PARSER (by default
// /var/cache/quorvel/ps-parser), where scripts/setup-windows.sh installs it.
import { readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { pathToFileURL } from 'node:url';

const root = process.env.QUORVEL_PS_PARSER || '/var/cache/quorvel/ps-parser';
const modules = join(root, 'node_modules');
const { Parser, Language } = await import(
  pathToFileURL(join(modules, 'web-tree-sitter', 'tree-sitter.js')).href);
await Parser.init();
const parser = new Parser();
parser.setLanguage(await Language.load(
  join(modules, 'tree-sitter-powershell', 'tree-sitter-powershell.wasm')));

// Commands that change the system.
const CHANGING = new Set([
  'copy-item', 'invoke-cimmethod', 'move-item', 'new-item', 'new-itemproperty',
  'new-netfirewallrule', 'remove-item', 'remove-netfirewallrule', 'sc.exe', 'set-netfirewallrule',
  'set-service', 'start-service', 'stop-service', 'unblock-file',
]);
// And those that only read, write to the console or wait.
const READING = new Set([
  'foreach-object', 'get-childitem', 'get-ciminstance', 'get-date', 'get-item', 'get-module',
  'get-netfirewallprofile', 'get-netfirewallrule', 'get-service', 'get-winevent', 'join-path',
  'new-object', 'out-null', 'set-strictmode', 'start-sleep', 'test-path', 'where-object',
  'write-host', 'write-warning',
]);
// What may stop the relay, and what the steps before the stop must not run.
const RISKY_STEPS = ['step-stop', 'step-swap', 'step-service', 'step-start'];
const STOPPING = new Set(['stop-service', 'move-item', 'sc.exe', 'invoke-cimmethod']);

function* nodes(node) {
  yield node;
  for (const child of node.namedChildren) yield* nodes(child);
}

const where = (node) => `line ${node.startPosition.row + 1}`;

function commandsIn(node) {
  const found = [];
  for (const n of nodes(node)) {
    if (n.type === 'command_name') found.push({ name: n.text.toLowerCase(), node: n });
  }
  return found;
}

// Returns the faults of one script, as lines.
function check(name, text) {
  const faults = [];
  const tree = parser.parse(text);
  for (const n of nodes(tree.rootNode)) {
    if (n.type === 'ERROR' || n.isMissing) faults.push(`${where(n)}: PowerShell cannot parse this`);
  }
  if (faults.length) return faults;

  const functions = new Map();
  for (const n of nodes(tree.rootNode)) {
    if (n.type !== 'function_statement') continue;
    const fname = n.namedChildren.find((c) => c.type === 'function_name');
    functions.set(fname.text.toLowerCase(), n);
  }
  for (const { name: command, node } of commandsIn(tree.rootNode)) {
    if (!functions.has(command) && !CHANGING.has(command) && !READING.has(command))
      faults.push(`${where(node)}: "${node.text}" is neither a function of the script nor a known command`);
  }
  if (basename(name) !== 'install-service.ps1') return faults;

  // What each function may run, through the functions it calls.
  const direct = new Map([...functions].map(([f, n]) => [f, commandsIn(n).map((c) => c.name)]));
  const closure = (names, seen = new Set()) => {
    const out = new Set();
    for (const command of names) {
      if (functions.has(command)) {
        if (seen.has(command)) continue;
        seen.add(command);
        for (const inner of closure(direct.get(command), seen)) out.add(inner);
      } else {
        out.add(command);
      }
    }
    return out;
  };
  const runs = (node) => closure(commandsIn(node).map((c) => c.name));
  const calls = (node, command) => commandsIn(node).some((c) => c.name === command);

  if (!functions.has('get-plan')) return [...faults, 'no function Get-Plan'];
  const planChanges = [...closure(['get-plan'])].filter((c) => CHANGING.has(c));
  if (planChanges.length) faults.push(`Get-Plan changes the system: it runs ${planChanges.join(', ')}`);

  const top = tree.rootNode.namedChildren.find((c) => c.type === 'statement_list').namedChildren
    .filter((n) => n.type !== 'function_statement' && n.type !== 'empty_statement');
  const planAt = top.findIndex((n) => calls(n, 'get-plan'));
  if (planAt < 0) return [...faults, 'Get-Plan is never called'];
  top.slice(0, planAt).forEach((n) => {
    const changes = [...runs(n)].filter((c) => CHANGING.has(c));
    if (changes.length) faults.push(`${where(n)}: runs ${changes.join(', ')} before Get-Plan`);
  });
  const planCatch = top[planAt].type === 'try_statement' &&
                    top[planAt].namedChildren.find((c) => c.type === 'catch_clauses');
  if (!planCatch || !planCatch.text.match(/\bexit\b/))
    faults.push(`${where(top[planAt])}: a failed Get-Plan must exit`);

  // The risky steps: one try, in order, undone on failure.
  const sites = commandsIn(tree.rootNode).filter((c) => RISKY_STEPS.includes(c.name));
  const guarded = top.filter((n) => n.type === 'try_statement' && calls(n, 'step-stop'));
  const undoes = (n) => {
    const h = n.namedChildren.find((c) => c.type === 'catch_clauses');
    return h && calls(h, 'undo-install');
  };
  const guard = guarded.find(undoes) || guarded[0];
  if (!guard) return [...faults, 'Step-Stop is not called from a try statement of its own'];
  const body = guard.namedChildren.find((c) => c.type === 'statement_block');
  const handler = guard.namedChildren.find((c) => c.type === 'catch_clauses');
  for (const site of sites) {
    const inside = site.node.startIndex >= body.startIndex && site.node.endIndex <= body.endIndex;
    const inFunction = [...functions.values()].some((f) => site.node.startIndex >= f.startIndex &&
                                                           site.node.endIndex <= f.endIndex);
    if (!inside && !inFunction) faults.push(`${where(site.node)}: ${site.node.text} is called outside the guarded steps`);
  }
  const order = RISKY_STEPS.map((s) => commandsIn(body).findIndex((c) => c.name === s));
  if (order.some((i) => i < 0) || order.some((i, k) => k > 0 && i < order[k - 1]))
    faults.push(`${where(guard)}: the guarded steps must be ${RISKY_STEPS.join(', ')}, in that order`);
  if (!handler || !calls(handler, 'undo-install') || !handler.text.match(/\bexit\b/))
    faults.push(`${where(guard)}: a failure of the guarded steps must call Undo-Install and exit`);
  top.slice(planAt + 1, top.indexOf(guard)).forEach((n) => {
    const stops = [...runs(n)].filter((c) => STOPPING.has(c));
    if (stops.length) faults.push(`${where(n)}: runs ${stops.join(', ')} while the old relay should still run`);
  });

  const undo = functions.get('undo-install');
  const undoBody = undo && undo.namedChildren.find((c) => c.type === 'script_block');
  const firstStatement = undoBody && [...nodes(undoBody)].find((n) => n.type === 'statement_list');
  if (!firstStatement || firstStatement.namedChildren.length !== 1 ||
      firstStatement.namedChildren[0].type !== 'try_statement')
    faults.push('Undo-Install must be one try statement that catches its own failures');

  const splitter = functions.get('split-addresses');
  if (splitter && /\breturn\s*,|^\s*,\s*\$/m.test(splitter.text))
    faults.push(`${where(splitter)}: Split-Addresses must write its addresses one by one: one array written whole is one element inside @( )`);
  for (const site of commandsIn(tree.rootNode).filter((c) => c.name === 'split-addresses')) {
    let n = site.node;
    while (n && n.type !== 'array_expression' && n.type !== 'function_statement' && n.type !== 'program') n = n.parent;
    if (!n || n.type !== 'array_expression')
      faults.push(`${where(site.node)}: Split-Addresses must be called inside @( ), or an empty list is $null`);
  }
  return faults;
}

// Each way of breaking install-service.ps1 that the check must refuse.
const BREAKAGES = [
  ['a syntax error', (t) => t.replace('  if ($refusals.Count) {', '  if ($refusals.Count {')],
  ['a misspelt cmdlet', (t) => t.replace('Stop-Service -Name', 'Stop-Servce -Name')],
  ['a change in the checks', (t) => t.replace('  $refusals = @()\n', '  $refusals = @()\n  Remove-Item -LiteralPath $previous -Force\n')],
  ['the stop before the guarded try', (t) => t.replace("  Invoke-Step 2 'Staging the program'", "  Invoke-Step 5 'Stopping the service' { Step-Stop $plan }\n  Invoke-Step 2 'Staging the program'")],
  ['no undo', (t) => t.replace('  Undo-Install $plan $state\n', '')],
  ['the swap before the stop', (t) => t.replace(/(  Invoke-Step 5 .*\n)(  Invoke-Step 6 .*\n)/, '$2$1')],
  ['a list that may be $null', (t) => t.replace('$masterList = @(Split-Addresses $Masters)', '$masterList = Split-Addresses $Masters')],
  ['a list written whole', (t) => t.replace("    ForEach-Object { $_.Trim() } | Where-Object { $_ }\n}", "    ForEach-Object { $_.Trim() } | Where-Object { $_ }\n  return , @()\n}")],
  ['an undo that may throw', (t) => t.replace('function Undo-Install($Plan, $State) {\n  try {', 'function Undo-Install($Plan, $State) {\n  Say "undo"\n  try {')],
];

const args = process.argv.slice(2);
const selfTest = args[0] === '--self-test';
const files = selfTest ? args.slice(1) : args;
let failed = false;
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const faults = check(file, text);
  for (const fault of faults) console.log(`${file}: ${fault}`);
  failed ||= faults.length > 0;
  if (!faults.length) console.log(`${file}: parsed; structure checked`);
  if (!selfTest || basename(file) !== 'install-service.ps1') continue;
  for (const [what, breakIt] of BREAKAGES) {
    const broken = breakIt(text);
    if (broken === text) {
      console.log(`${file}: self-test: "${what}" no longer applies to the script`);
      failed = true;
    } else if (check(file, broken).length === 0) {
      console.log(`${file}: self-test: a copy with ${what} passes the check`);
      failed = true;
    }
  }
  if (!failed) console.log(`${file}: self-test: each of ${BREAKAGES.length} broken copies refused`);
}
process.exit(failed ? 1 : 0);
