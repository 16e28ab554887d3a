import { createRoot } from 'react-dom/client';
import './fonts.css';
import './styles.css';
import { HelmApp } from './app';

const root = document.getElementById('root');
if (root) createRoot(root).render(<HelmApp />);
