// A component drawn again only when one of its inputs is no longer the same value. For rows of
// long lists whose inputs are kept steady by their list; the drawing function uses no hooks.
import { Component } from 'preact';

export function memo(draw) {
  return class Memo extends Component {
    shouldComponentUpdate(next) {
      for (const key in next) if (next[key] !== this.props[key]) return true;
      for (const key in this.props) if (!(key in next)) return true;
      return false;
    }

    render(props) {
      return draw(props);
    }
  };
}
