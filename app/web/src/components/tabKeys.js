// The keys of a row of tabs (the tabs pattern): the row is one Tab stop, the chosen tab; Left and
// Right choose the one before or after (round at the ends), Home and End the first and the last,
// and the focus goes with the choice.

// names: the tabs in order; current: the chosen one; choose(name): chooses it; idOf(name): the
// id of its button.
export function tabKeys(names, current, choose, idOf) {
  return (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const at = names.indexOf(current);
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: names.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const name = names[(to + names.length) % names.length];
    choose(name);
    const el = document.getElementById(idOf(name));
    if (el) el.focus();
  };
}
