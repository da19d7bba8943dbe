// The main window's first drawing as markup: the page build writes it into the main window's
// page, so WebKit can draw it as soon as the page and its stylesheet are in, before the page
// script is fetched, parsed and run. It is the page's own first render, made from no view and
// no address keys, as the shell first opens the main window; the script's first render then
// takes the same elements over.
import { renderToString } from 'preact-render-to-string';
import { MainWindowPage } from './pages/MainWindowPage.jsx';

export function firstDrawing() {
  return renderToString(<MainWindowPage />);
}
