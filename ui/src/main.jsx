import { render } from 'preact';
import '@fontsource/inter/400.css';
import '@fontsource/inter/500.css';
import '@fontsource/inter/600.css';
import './styles.css';
import { AppShell } from './AppShell.jsx';

render(<AppShell />, document.getElementById('root'));
