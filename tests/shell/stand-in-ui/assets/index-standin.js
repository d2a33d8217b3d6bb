// Stand-in page used by the shell's own tests until the real UI is built.
const root = document.getElementById('root');
root.textContent = 'Mirvek 4 Cashlogy';
window.__standInLoaded = true;
