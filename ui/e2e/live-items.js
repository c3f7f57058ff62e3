// Arguments: the number of items to wait for.
const [count] = arguments;
const done = arguments[arguments.length - 1];
brisklodeHook().then((hook) => {
  const check = () => {
    if (hook.items.length >= count) done(hook.items.slice(0, count));
    else requestAnimationFrame(check);
  };
  check();
});
