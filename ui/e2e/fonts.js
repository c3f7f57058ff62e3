// Arguments: none.
const done = arguments[arguments.length - 1];
brisklodeHook()
  .then((hook) => hook.fonts())
  .then(done, (error) => done({ error: String(error) }));
