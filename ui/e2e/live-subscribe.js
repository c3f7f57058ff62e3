// Arguments: none.
const done = arguments[arguments.length - 1];
brisklodeHook()
  .then((hook) => hook.subscribe())
  .then(done, (error) => done({ ok: false, error: String(error) }));
