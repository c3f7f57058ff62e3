// Arguments: command name, argument object.
const [cmd, args] = arguments;
const done = arguments[arguments.length - 1];
brisklodeHook()
  .then((hook) => hook.invoke(cmd, args))
  .then(done, (error) => done({ ok: false, error: String(error) }));
