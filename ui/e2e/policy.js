// Arguments: none. Tries three things the page policy must refuse and answers with the refusals seen.
const done = arguments[arguments.length - 1];
brisklodeHook().then((hook) => {
  const before = hook.refusals.length;
  const expected = 3;
  const finish = () => {
    if (hook.refusals.length - before >= expected) done(hook.refusals.slice(before));
    else requestAnimationFrame(finish);
  };
  const script = document.createElement("script");
  script.textContent = "window.__inlineScriptRan = true;";
  document.body.appendChild(script);
  const style = document.createElement("style");
  style.textContent = "body { outline: 1px solid red; }";
  document.head.appendChild(style);
  const image = document.createElement("img");
  image.src = "https://example.invalid/pixel.png";
  document.body.appendChild(image);
  finish();
});
